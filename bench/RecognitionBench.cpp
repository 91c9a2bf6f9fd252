// On-device recognition speed: the real-time factor (recognition time ÷ audio length) on the
// recordings of pocketsphinx-testdata, and the time from a warm start to the first partial
// result. Each prints the audio length beside its timing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioDecoder.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PocketSphinxBackend.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dovra;
using Steady = std::chrono::steady_clock;

const fs::path kData = "/usr/share/pocketsphinx/test/data";

std::vector<std::int16_t> samplesOf(const fs::path& path) {
    if (path.extension() == ".raw") {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }
    return AudioDecoder::decodeFile(path).samples;
}

void append(PocketSphinxBackend& backend, const std::vector<std::int16_t>& samples) {
    for (std::size_t at = 0; at < samples.size(); at += 1600) {
        const std::size_t count = std::min<std::size_t>(1600, samples.size() - at);
        backend.append(PcmBuffer::fromInt16(std::span(samples.data() + at, count)));
    }
}

// A warm pool: one recognition run to the end before measuring.
void warm() {
    static const bool done = [] {
        auto backend = PocketSphinxBackend::make("en-US");
        if (backend) {
            append(*backend, std::vector<std::int16_t>(kSpeechSampleRate, 0));
            backend->finish(120.0);
        }
        return true;
    }();
    (void)done;
}

void recognizeClip(benchmark::State& state, const fs::path& path) {
    const std::vector<std::int16_t> samples = samplesOf(path);
    const double audioSeconds = static_cast<double>(samples.size()) / kSpeechSampleRate;
    warm();
    double total = 0;
    for (auto _ : state) {
        const auto start = Steady::now();
        auto backend = PocketSphinxBackend::make("en-US");
        if (!backend) {
            state.SkipWithError("no English model installed");
            return;
        }
        append(*backend, samples);
        benchmark::DoNotOptimize(backend->finish(120.0));
        const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
        total += elapsed;
        state.SetIterationTime(elapsed);
    }
    state.counters["audio_s"] = audioSeconds;
    state.counters["real_time_factor"] =
        total / static_cast<double>(state.iterations()) / audioSeconds;
}

// From make() to the first non-empty partial text, the whole clip handed over at once.
void firstPartial(benchmark::State& state) {
    const std::vector<std::int16_t> samples = samplesOf(kData / "goforward.raw");
    warm();
    double total = 0;
    for (auto _ : state) {
        const auto start = Steady::now();
        auto backend = PocketSphinxBackend::make("en-US");
        if (!backend) {
            state.SkipWithError("no English model installed");
            return;
        }
        append(*backend, samples);
        for (;;) {
            auto heard = backend->heardSoFar();
            if (heard && !heard->empty()) break;
            std::this_thread::yield();
        }
        const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
        total += elapsed;
        state.SetIterationTime(elapsed);
        backend->cancel();
    }
    state.counters["audio_s"] = static_cast<double>(samples.size()) / kSpeechSampleRate;
    state.counters["first_partial_ms"] = 1000.0 * total / static_cast<double>(state.iterations());
}

const bool registered = [] {
    if (!fs::exists(kData / "goforward.raw")) return false;
    benchmark::RegisterBenchmark("Recognize/goforward", recognizeClip, kData / "goforward.raw")
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FirstPartial/goforward", firstPartial)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    if (std::getenv("DOVRA_BENCH_SMOKE") != nullptr) return true;
    std::error_code error;
    for (fs::directory_iterator it(kData / "librivox", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() != ".wav") continue;
        benchmark::RegisterBenchmark(("Recognize/" + it->path().stem().string()).c_str(),
                                     recognizeClip, it->path())
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
