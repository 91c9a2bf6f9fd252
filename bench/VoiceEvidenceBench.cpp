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
    explicit Take(long seconds) {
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
        personalization = std::make_shared<dovra::PersonalizationStore>(account, box, current, now);
        personalization->grantConsent(now());
        personalization->storeAnalysis({}, now(), personalization->epoch(), true);
        std::filesystem::create_directories(folder.path() / "tmp");
        temporary = std::make_shared<dovra::PrivateTempDir>(folder.path() / "tmp" / "private");
        store = dovra::VoiceEvidenceStore::make(account, box, personalization, current, now,
                                                dovra::TimeZone::utc(), temporary);
        store->setEnabled(true);
        dovra::bench::check(store->setReference(dovra::Bytes(16000 * 2 * 4, 1)));
        dovra::bench::check(store->keepDictation("abcd", audio, seconds * 1000, true, now()));
    }

    dovra::bench::BenchFolder folder;
    std::shared_ptr<dovra::SecureBox> box =
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    std::shared_ptr<dovra::PersonalizationStore> personalization;
    std::shared_ptr<dovra::PrivateTempDir> temporary;
    std::shared_ptr<dovra::VoiceEvidenceStore> store;
    dovra::Bytes audio;
    std::filesystem::path file;
};

// Open the kept audio, decode it through its private file, wrap it as WAV; against reading the
// same audio's PCM from a file that is already there.
void BM_RefreshLocalWork(benchmark::State& state) {
    Take take(state.range(0));
    const auto sealedFile = take.store->folder() / "abcd.audio";
    const auto [baseline, refresh] = dovra::bench::alternatingMicros(
        state, [&] { benchmark::DoNotOptimize(dovra::AudioSplitter::readPCM(take.file, 40, {})); },
        [&] {
            const dovra::Bytes opened = take.box->open(readAll(sealedFile));
            const dovra::Bytes pcm = take.store->decodeClip(opened, 40);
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

}  // namespace

BENCHMARK(BM_RefreshLocalWork)->Apply(sizes);
BENCHMARK(BM_StandinVoiceAnalysis)->Apply(sizes);
