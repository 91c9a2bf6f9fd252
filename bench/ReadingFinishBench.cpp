// The guided reading's local finishing of a 60 s take (the take written to a new file of the
// private temporary folder, its PCM read, the WAV made, the file removed) against
// `AudioSplitter::readPCM` of the same take's file alone (`ratio`, target within 1.2x). A third
// step, writing the take to a new file and reading its PCM with no WAV made (`write_read_us`),
// shows how much of the difference is the file the finishing must write.

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "account/ReadingModel.hpp"
#include "audio/AudioSplitter.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "platform/AacFileWriter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

// A take as the recorder leaves it: AAC in MPEG-4, 16 kHz mono, a voice-like varying tone.
dovra::Bytes take(int seconds) {
    auto writer = dovra::AacFileWriter::toMemory();
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds) * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double pitch = 140.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
        samples[i] = static_cast<std::int16_t>(6000.0 * envelope *
                                               std::sin(2.0 * std::numbers::pi * pitch * t));
    }
    writer->write(samples);
    return writer->takeBytes();
}

void BM_ReadingFinishOverReadPCM(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    dovra::bench::BenchFolder folder;
    const dovra::PrivateTempDir temporary(folder.path() / "private");
    const dovra::Bytes recorded = take(seconds);
    // The baseline's file, written once: readPCM alone.
    const std::filesystem::path file = folder.path() / "take.m4a";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(recorded.data()),
                  static_cast<std::streamsize>(recorded.size()));
    }
    const int upload = dovra::ReadingModel::uploadSeconds(seconds);
    std::size_t wavBytes = 0;
    std::size_t pcmBytes = 0;
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            const dovra::ReadingModel::Upload made =
                dovra::ReadingModel::prepareUpload(temporary, recorded, upload, {});
            wavBytes = made.wav.size();
            benchmark::DoNotOptimize(made.wav.data());
        },
        [&] {
            const dovra::Bytes pcm =
                dovra::AudioSplitter::readPCM(file, static_cast<double>(upload), {});
            pcmBytes = pcm.size();
            benchmark::DoNotOptimize(pcm.data());
        },
        [&] {
            const auto f = temporary.createFile("dovra-x-", ".m4a");
            std::ofstream out(f, std::ios::binary);
            out.write(reinterpret_cast<const char*>(recorded.data()),
                      static_cast<std::streamsize>(recorded.size()));
            out.close();
            const dovra::Bytes pcm =
                dovra::AudioSplitter::readPCM(f, static_cast<double>(upload), {});
            std::filesystem::remove(f);
            benchmark::DoNotOptimize(pcm.data());
        });
    state.counters["write_read_us"] = micros[2];
    dovra::bench::check(wavBytes == pcmBytes + 44);
    state.counters["finish_us"] = micros[0];
    state.counters["readpcm_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

}  // namespace

BENCHMARK(BM_ReadingFinishOverReadPCM)
    ->Apply([](benchmark::internal::Benchmark* b) { dovra::bench::applySizes(b, {60}); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 30);
