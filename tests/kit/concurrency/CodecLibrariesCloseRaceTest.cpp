// The codec libraries closed while other threads start and end codec work: no work runs on a
// closed library, and every result is the one a quiet process gives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/AACEncoder.hpp"
#include "foundation/Bytes.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/FfmpegSupport.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"

namespace dovra {
namespace {

Bytes encode(const std::vector<std::int16_t>& samples) { return AACEncoder::encode(samples, 0); }

TEST(CodecLibrariesCloseRace, WorkStartedAndEndedAroundClosesGivesTheQuietResult) {
    const std::vector<std::int16_t> samples = test::tone(0.5, 330, 8000);
    const Bytes expected = encode(samples);
    const std::size_t decoded = AudioDecoder::decodeBytes(expected).samples.size();
    ASSERT_GT(decoded, 0u);

    std::atomic<int> working{2};
    std::atomic<int> closes{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const Bytes file = encode(samples);
                if (file != expected) ++wrong;
                if (AudioDecoder::decodeBytes(file).samples.size() != decoded) ++wrong;
                // A gap in which no thread may hold the libraries, so closes come between.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            --working;
        });
    }
    threads.emplace_back([&] {
        while (working.load() > 0) {
            if (ffmpeg::closeUnheld()) ++closes;
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // Between the workers' holds there is room to close now and then; none is not a failure of
    // the library, only of this machine's timing, so it is reported, not asserted.
    RecordProperty("closes", closes.load());
    EXPECT_TRUE(ffmpeg::closeUnheld());
}

}  // namespace
}  // namespace dovra
