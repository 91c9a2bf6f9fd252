// The ingest of a meeting take as the recordings model runs it (a new recording, the file cut
// into parts, each part sealed and appended) against the bare split of the same file into a
// handler that drops the parts. The two alternate within each iteration, so load on the machine
// falls on both alike; "ratio" is the ingest over the bare split. The audio (speech-like noise
// bursts and pauses made by sox, encoded as the recorder's AAC) is made before anything is
// timed.

#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "NoiseTake.hpp"
#include "audio/AudioSplitter.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/SystemClock.hpp"
#include "meetings/RecordingStore.hpp"
#include "recordings/RecordingsModel.hpp"
#include "storage/SecureBox.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_IngestOverBareSplit(benchmark::State& state) {
    dovra::bench::BenchFolder folder;
    const std::filesystem::path file =
        dovra::bench::noiseTake(folder.path(), state.range(0), "take");
    auto clock = std::make_shared<dovra::SystemClock>();
    auto box = std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    const auto handle = dovra::RecordingStore::shared(folder.path() / "account", box, clock);
    dovra::RecordingStore& store = *handle;
    Clock::duration bareTime{}, ingestTime{};
    std::size_t parts = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t dropped = 0;
        dovra::AudioSplitter::split(file, dovra::RecordingsModel::partSeconds,
                                    dovra::RecordingsModel::longestPartSeconds,
                                    dovra::RecordingsModel::longestFileSeconds,
                                    [&](dovra::Bytes bytes, std::int64_t, std::int64_t) {
                                        benchmark::DoNotOptimize(bytes.data());
                                        ++dropped;
                                    },
                                    {});
        auto middle = Clock::now();
        const dovra::Recording recording =
            store.create("Meeting", dovra::RecordingSource::recording, std::nullopt,
                         dovra::RecordingState::processing);
        dovra::RecordingsModel::storeParts(store, recording.id, file, {});
        auto end = Clock::now();
        bareTime += middle - start;
        ingestTime += end - middle;
        parts = store.load(recording.id)->parts.size();
        if (parts != dropped) {
            state.SkipWithError("the ingest stored another number of parts");
            break;
        }
        state.PauseTiming();
        store.removeAll();
        state.ResumeTiming();
    }
    auto millis = [&](Clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() /
               static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    };
    state.counters["bare_ms"] = millis(bareTime);
    state.counters["ingest_ms"] = millis(ingestTime);
    state.counters["ratio"] = millis(ingestTime) / millis(bareTime);
    state.counters["parts"] = static_cast<double>(parts);
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {120, 3600});
    b->Unit(benchmark::kMillisecond);
    b->Iterations(dovra::bench::smokeRun() ? 1 : 3);
}

BENCHMARK(BM_IngestOverBareSplit)->Apply(sizes);

}  // namespace
