// The segment streamer's worst look: a minute of speech without a pause, read from the sample
// buffer, measured and walked without finding a cut. Against the least such a look must do:
// one pass of sums of squares over the same samples. "ratio" is the look over that loop;
// "of_poll" is the look's share of the 0.1 s the watcher waits between looks.

#include "BenchBaseline.hpp"

#include "audio/SampleBuffer.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/AacFileWriter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kRate = 16000;

class NoSegments final : public dovra::SegmentService {
public:
    std::optional<dovra::LiveDraft> uploadSegment(const dovra::Bytes&, const dovra::VoiceOptions&,
                                                  const std::string&, std::int64_t, bool,
                                                  std::stop_token) override {
        throw std::logic_error("a look without a cut uploads nothing");
    }
};

// Speech-like loudness without a pause: a tone whose loudness swells and falls each second.
std::vector<std::int16_t> unbrokenSpeech(double seconds) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double envelope = 3000.0 + 2500.0 * std::sin(2.0 * M_PI * 1.3 * t);
        samples[i] =
            static_cast<std::int16_t>(std::lround(envelope * std::sin(2.0 * M_PI * 220.0 * t)));
    }
    return samples;
}

void BM_WorstLookAgainstSumOfSquares(benchmark::State& state) {
    const std::vector<std::int16_t> take = unbrokenSpeech(60.0);
    auto buffer =
        std::make_shared<dovra::SampleBuffer>(dovra::SampleBuffer::recorderMemoryLimit, nullptr);
    buffer->append(take);
    dovra::SegmentStreamer::Settings settings;
    settings.requestID = "v1.1.bench";
    settings.encode = [](std::span<const std::int16_t>) { return dovra::Bytes(); };
    auto streamer = dovra::SegmentStreamer::create(
        std::move(settings), buffer, std::make_shared<NoSegments>(),
        std::make_shared<dovra::ThreadPool>(), std::make_shared<dovra::FakeClock>());

    double sink = 0;
    const auto [look, bare] = dovra::bench::alternatingMicros(
        state,
        [&] {
            if (!streamer->tryCut()) throw std::runtime_error("the look ended the watcher");
        },
        [&] {
            // The bare loop reads the same buffer's samples, as the look must.
            const std::vector<std::int16_t> samples = buffer->samples(0);
            double sum = 0;
            for (std::int16_t sample : samples) sum += static_cast<double>(sample) * sample;
            sink += sum;
            benchmark::DoNotOptimize(sink);
        });
    if (streamer->cuts().size() != 1) throw std::runtime_error("the take was cut");
    state.counters["look_us"] = look;
    state.counters["sumOfSquares_us"] = bare;
    state.counters["ratio"] = look / bare;
    state.counters["of_poll"] = look / 100'000.0;
}
BENCHMARK(BM_WorstLookAgainstSumOfSquares)->Unit(benchmark::kMicrosecond);

}  // namespace
