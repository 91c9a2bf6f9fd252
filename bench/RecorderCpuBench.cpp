// CPU time of the streaming recorder while it captures from a virtual microphone in real
// time: the process's CPU seconds over the wall seconds of the take (goal: under 2% of one
// core). The take is 60 s; a smoke run (DOVRA_BENCH_SMOKE=1) takes about one second.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BenchSizes.hpp"
#include "ProcessCpu.hpp"
#include "audio/StreamingRecorder.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "tests/audio/VirtualMicrophone.hpp"

namespace dovra::bench {
namespace {

void RecorderCpuWhileCapturing(benchmark::State& state) {
    const double takeSeconds = smokeRun() ? 1.0 : 60.0;

    std::optional<test::VirtualMicrophone> microphone;
    try {
        microphone.emplace();
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("no virtual microphone: ") + error.what()).c_str());
        return;
    }
    // Pink noise, about as busy as speech for the encoder.
    const std::filesystem::path noise = microphone->folder() / "noise.wav";
    microphone->run({"sox", "-n", "-r", "48000", "-c", "2", noise.string(), "synth",
                     std::to_string(takeSeconds), "pinknoise", "vol", "0.3"});

    auto queue = std::make_shared<ManualMainQueue>();
    auto clock = std::make_shared<SystemClock>();
    auto temp = std::make_shared<PrivateTempDir>(microphone->folder() / "private");
    auto device = std::make_shared<PulseCaptureDevice>(microphone->server());
    auto recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
    int levels = 0;
    recorder->setOnLevel([&levels](float) { ++levels; });

    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        recorder->start();
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        const pid_t playback = microphone->startPlaying(noise);
        queue->runUntil([&] { return test::VirtualMicrophone::finished(playback); },
                        std::chrono::seconds(static_cast<int>(takeSeconds) + 60));
        auto stopped = spawnMain(*queue, recorder->stop());
        queue->runUntil([&] { return stopped.isDone(); });
        cpu = processCpuSeconds() - cpuBefore;
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        if (!stopped.result().has_value()) {
            state.SkipWithError("the take produced no audio");
            break;
        }
        benchmark::DoNotOptimize(stopped.result()->first.data.size());
    }
    state.counters["cpu_s"] = cpu;
    state.counters["wall_s"] = wall;
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0.0;
    state.counters["levels"] = levels;
}

BENCHMARK(RecorderCpuWhileCapturing)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dovra::bench
