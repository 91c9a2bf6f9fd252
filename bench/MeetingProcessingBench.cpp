// Processing a meeting recording as the program does it (split into parts and stored sealed,
// every part transcribed and captioned, minutes made, each step's ids and answers sealed into
// the record) against the bare split of the same file with each part posted once to
// "v1/meetings/transcribe" through a reused libcurl handle. Both talk to the same local
// stand-in, which answers from scripts (no recognition), so the figure is the program's own
// cost. The steps alternate within each iteration, so load on the machine falls on both alike;
// "ratio" is processing over the bare baseline. The audio (noise bursts and pauses made by
// sox) is made before anything is timed.

#include "BareCurlPost.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"
#include "BenchStandin.hpp"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/AudioSplitter.hpp"
#include "foundation/SystemClock.hpp"
#include "meetings/MeetingService.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/ChildProcess.hpp"

namespace {

using dovra::bench::kAgent;
using dovra::bench::kToken;
using dovra::bench::standin;

using Clock = std::chrono::steady_clock;

// Scripted answers for every request, and the token, after each reset of the stand-in.
void prepareStandin() {
    standin().reset();
    standin().setTokens({kToken});
    nlohmann::json cues = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) {
        cues.push_back({{"startMs", i * 6000},
                        {"endMs", i * 6000 + 5500},
                        {"text", "we agreed on the plan for the next release"}});
    }
    standin().setStateDocument(
        "meetings",
        {{"byPath",
          {{"transcribe",
            {{"text", "we agreed on the plan for the next release and on who writes the notes"}}},
           {"captions", {{"cues", cues}}},
           {"minutes", {{"text", "# Minutes\n- **Plan** agreed\n- **Notes** assigned"}}}}}});
}

// `seconds` of 3 s noise bursts each followed by a 2 s pause, as 16 kHz mono WAV.
std::filesystem::path meetingAudio(const std::filesystem::path& folder, long seconds) {
    const std::filesystem::path wav = folder / "meeting.wav";
    dovra::test::ChildProcess sox(
        "sox", {"-n", "-r", "16000", "-b", "16", "-c", "1", wav.string(), "synth", "3", "pinknoise",
                "vol", "0.3", "pad", "0", "2", "repeat", std::to_string(seconds / 5 - 1)});
    const std::optional<int> status = sox.waitForExit(std::chrono::minutes(5));
    if (!status || *status != 0 || !std::filesystem::exists(wav)) {
        throw std::runtime_error("sox could not make the meeting audio");
    }
    return wav;
}

void split(const std::filesystem::path& wav, const dovra::AudioSplitter::PartHandler& onPart) {
    dovra::AudioSplitter::split(wav, dovra::RecordingLimits::importCutEarliest,
                                dovra::RecordingLimits::importCutLatest,
                                dovra::AudioSplitter::defaultMaximumSeconds, onPart, {});
}

// The baseline's client: one easy handle, reused, each part posted with a fresh id.
class BarePoster {
public:
    BarePoster() : curl_(standin().baseUrl() + "/v1/meetings/transcribe") {}

    bool post(const dovra::Bytes& audio) {
        const std::string id = "X-Dovra-Voice-Request: v1." + std::to_string(++count_) + ".bare";
        curl_.use({"Content-Type: audio/mp4", std::string("Authorization: Bearer ") + kToken,
                   std::string("User-Agent: ") + kAgent, id},
                  audio);
        const bool ok = curl_.perform();
        benchmark::DoNotOptimize(curl_.answer().data());
        return ok;
    }

private:
    BareCurlPost curl_;
    long count_ = 0;
};

// The program's way, over its own transport, store and processor.
struct Program {
    explicit Program(const std::filesystem::path& account)
        : clock(dovra::SystemClock::shared()),
          store(dovra::RecordingStore::shared(
              account, std::make_shared<dovra::SecureBox>(dovra::randomBytes(32)), clock)),
          processor(std::make_shared<dovra::RecordingProcessor>(
              store,
              std::make_shared<dovra::MeetingService>(std::make_shared<dovra::DovraAPI>(
                  standin().baseUrl(), std::make_shared<dovra::URLSessionTransport>(kAgent),
                  [](bool, std::stop_token) { return std::string(kToken); })),
              [] { return true; }, clock)) {}

    std::size_t process(const std::filesystem::path& wav) {
        const dovra::Recording made =
            store->create("Bench", dovra::RecordingSource::imported, std::nullopt,
                          dovra::RecordingState::processing);
        split(wav, [&](dovra::Bytes bytes, std::int64_t start, std::int64_t length) {
            store->appendPart(made.id, bytes, start, length);
        });
        const std::string context = dovra::meetingContextHeader("Dovra", {"en-US"});
        processor->transcribe(made.id, false, false, context, false, {});
        processor->makeCaptions(made.id, false, context, false, {});
        processor->makeMinutes(made.id, "concise", false, false, {});
        const dovra::Recording done = store->load(made.id).value();
        if (done.state != dovra::RecordingState::ready || !done.minutes || done.job) {
            throw std::runtime_error("the recording was not processed");
        }
        return done.parts.size();
    }

    std::shared_ptr<const dovra::Clock> clock;
    std::shared_ptr<dovra::RecordingStore> store;
    std::shared_ptr<dovra::RecordingProcessor> processor;
};

void BM_MeetingProcessingOverBareSplitAndPost(benchmark::State& state) {
    dovra::bench::BenchFolder folder;
    const std::filesystem::path wav = meetingAudio(folder.path(), state.range(0));
    prepareStandin();
    Program program(folder.path() / "account");
    BarePoster bare;
    std::size_t parts = 0;
    bool failed = false;
    Clock::duration bareTime{}, programTime{};
    for (auto _ : state) {
        auto start = Clock::now();
        split(wav, [&](dovra::Bytes bytes, std::int64_t, std::int64_t) {
            if (!bare.post(bytes)) failed = true;
        });
        auto middle = Clock::now();
        parts = program.process(wav);
        auto end = Clock::now();
        bareTime += middle - start;
        programTime += end - middle;
        if (failed) {
            state.SkipWithError("a bare post failed");
            break;
        }
        // Untimed: the stand-in's records and the store's files start empty each time.
        state.PauseTiming();
        prepareStandin();
        program.store->removeAll();
        state.ResumeTiming();
    }
    auto millis = [&](Clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() /
               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    };
    state.counters["bare_ms"] = millis(bareTime);
    state.counters["processing_ms"] = millis(programTime);
    state.counters["ratio"] = millis(programTime) / millis(bareTime);
    state.counters["parts"] = static_cast<double>(parts);
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {120, 3600});
    b->Unit(benchmark::kMillisecond);
    const char* smoke = std::getenv("DOVRA_BENCH_SMOKE");
    b->Iterations(smoke != nullptr && smoke[0] == '1' ? 1 : 3);
}

BENCHMARK(BM_MeetingProcessingOverBareSplitAndPost)->Apply(sizes);

}  // namespace
