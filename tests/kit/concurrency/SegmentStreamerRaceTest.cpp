// Stop and finish racing the streamer's watcher, its uploads and the rest it encodes ahead;
// built alone under ThreadSanitizer with the other concurrency tests.

#include "audio/SampleBuffer.hpp"
#include "dictation/RestEncoder.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/AacFileWriter.hpp"
#include "tests/kit/concurrency/Eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace dovra {
namespace {

constexpr int kRate = 16000;

// Answers every part at once with a live text covering it, from whichever thread uploads.
class EchoingSegments final : public SegmentService {
public:
    std::optional<LiveDraft> uploadSegment(const Bytes& audio, const VoiceOptions&,
                                           const std::string&, std::int64_t seq, bool live,
                                           std::stop_token stop) override {
        uploads.fetch_add(1);
        if (stop.stop_requested() || audio.empty()) return std::nullopt;
        if (!live) return std::nullopt;
        return LiveDraft{seq + 1, "text", true};
    }
    std::atomic<int> uploads{0};
};

// Parts of a tone 4.6 s, then 10.6 s, with a second of silence after each.
std::vector<std::int16_t> manyParts(int parts) {
    std::vector<std::int16_t> samples;
    for (int part = 0; part < parts; ++part) {
        const int loud = (part == 0 ? 230 : 530) * 320;
        for (int i = 0; i < loud; ++i) {
            samples.push_back(static_cast<std::int16_t>(
                std::lround(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate))));
        }
        samples.insert(samples.end(), kRate, 0);
    }
    return samples;
}

TEST(SegmentStreamerRace, StopAndFinishRaceTheWatcherAndTheUploads) {
    const std::vector<std::int16_t> take = manyParts(5);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto clock = std::make_shared<FakeClock>();
        auto pool = std::make_shared<ThreadPool>();
        auto service = std::make_shared<EchoingSegments>();
        auto buffer = std::make_shared<SampleBuffer>(SampleBuffer::recorderMemoryLimit, nullptr);
        std::atomic<int> shown{0};
        SegmentStreamer::Settings settings;
        settings.requestID = "v1.1.race";
        settings.live = true;
        settings.encode = [](std::span<const std::int16_t> part) {
            return Bytes(part.size() % 7 + 1, 0);
        };
        settings.onLive = [&shown](const LiveDraft&) { shown.fetch_add(1); };
        auto streamer = SegmentStreamer::create(std::move(settings), buffer, service, pool, clock);
        streamer->start();

        std::atomic<bool> played = false;
        std::thread feeder([&] {
            for (std::size_t at = 0; at < take.size(); at += 16000) {
                const std::size_t end = std::min(take.size(), at + 16000);
                buffer->append(std::span<const std::int16_t>(take.data() + at, end - at));
                clock->advance(std::chrono::milliseconds(100));
            }
            played = true;
        });
        // Half the rounds stop once a part is cut, while the watcher encodes the rest after
        // it; a finish takes that rest over while the watcher may still feed it.
        std::optional<Bytes> rest;
        std::thread stopper([&] {
            if (round % 4 >= 2) {
                while (streamer->cuts().size() < 2 && !played.load()) std::this_thread::yield();
            }
            if (round % 2 == 0) {
                streamer->stop();
            } else {
                const SegmentStreamer::Finish ended = streamer->finish(clock->date());
                if (auto ahead = streamer->takeRest(ended.restOffset)) {
                    rest = ahead->finish(*buffer, 1.0);
                    EXPECT_TRUE(rest.has_value());
                }
            }
        });
        feeder.join();
        stopper.join();
        const SegmentStreamer::Finish finish = streamer->finish(clock->date());
        EXPECT_LE(static_cast<std::size_t>(finish.kept), streamer->cuts().size() - 1);
        EXPECT_TRUE(test::eventually([&] { return streamer->uploadsInFlight() == 0; }));
        // Nothing is shown once stopped: at most one live text per part cut before.
        EXPECT_LE(shown.load(), static_cast<int>(streamer->cuts().size() - 1));
        streamer.reset();
    }
}

}  // namespace
}  // namespace dovra
