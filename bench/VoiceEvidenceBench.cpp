// The profile refresh's local work on one kept take against the decoding it cannot avoid, and
// the stand-in's voice analysis of that take against decoding it alone. Both ratios are printed
// as counters ("ratio"); the goals are within 1.2 and within 4.
#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "audio/AudioSplitter.hpp"
#include "foundation/Date.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "platform/AudioDecoder.hpp"
#include "storage/SecureBox.hpp"
#include "usage/TimeZone.hpp"

#include "standin/VoicePrint.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace {

const std::filesystem::path kClips = "/usr/share/pocketsphinx/test/data/librivox";

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("failed: " + command);
}

dovra::Bytes readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return dovra::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A take of `seconds` of one reader, recorded as the program records (AAC, 16 kHz mono), kept
// as voice evidence by an active store.
struct Take {
    // `inMemory`: clips are decoded in a folder in memory, as the program's private folder
    // under a desktop session's XDG_RUNTIME_DIR is; else on the same disk as the baseline's file.
    explicit Take(long seconds, bool inMemory = false) {
        const auto wav = folder.path() / "take.wav";
        const auto m4a = folder.path() / "take.m4a";
        std::string clips;
        for (const char* name :
             {"0870", "0880", "0890", "0920", "0930", "0870", "0890", "0920", "0870"}) {
            clips += " " + (kClips /
                            ("sense_and_sensibility_01_austen_64kb-" + std::string(name) + ".wav"))
                               .string();
        }
        run("sox" + clips + " " + wav.string() + " trim 0 " + std::to_string(seconds));
        run("ffmpeg -nostdin -y -i " + wav.string() + " -ac 1 -ar 16000 -c:a aac -b:a 32k " +
            m4a.string());
        audio = readAll(m4a);
        file = m4a;

        const auto account = folder.path() / "account";
        std::filesystem::create_directories(account);
        auto now = [] { return dovra::Date::fromSecondsSince1970(1'700'000'000); };
        auto current = [] { return true; };
        personalization = dovra::PersonalizationStore::shared(account, box, current, now);
        personalization->grantConsent(now());
        personalization->storeAnalysis({}, now(), personalization->epoch(), true);
        std::filesystem::path clipFolder = folder.path() / "tmp";
        if (inMemory && std::filesystem::is_directory("/dev/shm")) {
            std::string pattern = "/dev/shm/dovra-bench-XXXXXX";
            dovra::bench::check(::mkdtemp(pattern.data()) != nullptr);
            memoryFolder = clipFolder = pattern;
        }
        std::filesystem::create_directories(clipFolder);
        temporary = std::make_shared<dovra::PrivateTempDir>(clipFolder / "private");
        store = dovra::VoiceEvidenceStore::shared(account, box, personalization, current, now,
                                                  dovra::TimeZone::utc(), temporary);
        store->setEnabled(true);
        dovra::bench::check(store->setReference(dovra::Bytes(16000 * 2 * 4, 1)));
        dovra::bench::check(store->keepDictation("abcd", audio, seconds * 1000, true, now()));
    }

    ~Take() {
        store.reset();
        temporary.reset();
        std::error_code ignored;
        if (!memoryFolder.empty()) std::filesystem::remove_all(memoryFolder, ignored);
    }

    dovra::bench::BenchFolder folder;
    std::filesystem::path memoryFolder;
    std::shared_ptr<dovra::SecureBox> box =
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    std::shared_ptr<dovra::PersonalizationStore> personalization;
    std::shared_ptr<dovra::PrivateTempDir> temporary;
    std::shared_ptr<dovra::VoiceEvidenceStore> store;
    dovra::Bytes audio;
    std::filesystem::path file;
};

// Open the kept audio, decode it through its private file, wrap it as WAV; against reading the
// same audio's PCM from a file that is already there. The second argument puts the private
// folder in memory (1) or on disk (0): creating and removing the clip's file on a journalled
// disk costs about a millisecond by itself.
void BM_RefreshLocalWork(benchmark::State& state) {
    Take take(state.range(0), state.range(1) != 0);
    const dovra::KeptDictation entry = *take.store->keptEntry("abcd");
    const auto [baseline, refresh] = dovra::bench::alternatingMicros(
        state, [&] { benchmark::DoNotOptimize(dovra::AudioSplitter::readPCM(take.file, 40, {})); },
        [&] {
            const dovra::Bytes pcm = take.store->decodeClip(*take.store->openKeptAudio(entry), 40);
            benchmark::DoNotOptimize(dovra::makeWAV(pcm, 16000));
        });
    state.counters["readPCM_us"] = baseline;
    state.counters["refresh_us"] = refresh;
    state.counters["ratio"] = refresh / baseline;
}

// The stand-in hears the take (decoding) and measures its pitch, loudness and envelope.
void BM_StandinVoiceAnalysis(benchmark::State& state) {
    Take take(state.range(0));
    const auto [decoding, analysis] = dovra::bench::alternatingMicros(
        state, [&] { benchmark::DoNotOptimize(dovra::AudioDecoder::decodeBytes(take.audio)); },
        [&] {
            const dovra::DecodedAudio decoded = dovra::AudioDecoder::decodeBytes(take.audio);
            benchmark::DoNotOptimize(dovra::standin::VoicePrint::of(decoded.samples));
        });
    state.counters["decode_us"] = decoding;
    state.counters["analysis_us"] = analysis;
    state.counters["ratio"] = analysis / decoding;
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {30});
    b->Unit(benchmark::kMillisecond);
}

void folders(benchmark::internal::Benchmark* b) {
    b->Args({30, 1});
    if (const char* smoke = std::getenv("DOVRA_BENCH_SMOKE"); smoke == nullptr || smoke[0] != '1')
        b->Args({30, 0});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_RefreshLocalWork)->Apply(folders);
BENCHMARK(BM_StandinVoiceAnalysis)->Apply(sizes);
