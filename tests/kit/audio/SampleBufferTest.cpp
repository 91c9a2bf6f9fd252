/*
 * Checks a 16-bit sample store that keeps samples only up to a limit while counting all it is
 * given, and the mapping of a buffer's loudness onto a level from 0 to 1. The store is filled by
 * several appends and then read back. The level is worked out from a synthetic wave by a static
 * function, so no device, queue or clock takes part.
 */
#include "audio/SampleBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/CaptureSink.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {
namespace {

// Each value equals its own position, so a wrong offset shows in the values read back and not only
// in their number.
std::vector<std::int16_t> counting(std::size_t from, std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(from + i);
    }
    return samples;
}

struct RangeCase {
    const char* name;
    std::size_t from;
    // Exclusive end, so 2 to 5 reads three samples; none means up to the last one stored.
    std::optional<std::size_t> to;
    std::vector<std::int16_t> expected;
};

class SampleBufferRange : public ::testing::TestWithParam<RangeCase> {};

// Ten samples stored of fourteen captured (limit 10).
TEST_P(SampleBufferRange, ReadsAreClampedToWhatIsStored) {
    SampleBuffer buffer(10, nullptr);
    buffer.append(counting(0, 6));
    // Crosses the limit: positions 6 to 9 are stored, and the last four samples are only counted.
    buffer.append(counting(6, 8));
    EXPECT_EQ(buffer.total(), 14u);
    EXPECT_FALSE(buffer.isComplete());
    const RangeCase& c = GetParam();
    EXPECT_EQ(buffer.samples(c.from, c.to), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, SampleBufferRange,
                         ::testing::Values(RangeCase{"middle", 2, 5, {2, 3, 4}},
                                           RangeCase{"toTheEnd", 7, std::nullopt, {7, 8, 9}},
                                           RangeCase{"endPastStored", 8, 100, {8, 9}},
                                           RangeCase{"startAtStored", 10, std::nullopt, {}},
                                           RangeCase{"startPastEnd", 6, 4, {}},
                                           RangeCase{"emptyRange", 3, 3, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleBuffer, PeakIsTheLargestMagnitudeSeen) {
    SampleBuffer buffer(100, nullptr);
    EXPECT_EQ(buffer.peak(), 0.0f);
    buffer.append(std::vector<std::int16_t>{3, -7, 5});
    // The magnitude 32768 does not fit in 16 bits, so it has to be taken in a wider type. The
    // smaller 100 that follows must not lower the peak.
    buffer.append(std::vector<std::int16_t>{-32768});
    buffer.append(std::vector<std::int16_t>{100});
    EXPECT_EQ(buffer.peak(), 32768.0f);
    EXPECT_TRUE(buffer.isComplete());
    EXPECT_FALSE(buffer.closeFile());  // no file attached
}

struct LevelCase {
    const char* name;
    double amplitude;  // of a full-wave square, in sample units
    float level;
};

class CaptureSinkLevel : public ::testing::TestWithParam<LevelCase> {};

// The RMS of a square wave equals its amplitude, so `minus25` is 20 * log10(0.056234) = -25 dB,
// and (-25 + 50) / 50 = 0.5. What lies below -50 dB, such as `minus60`, is clamped to 0.
TEST_P(CaptureSinkLevel, MapsMinus50To0DecibelsOntoZeroToOne) {
    std::vector<std::int16_t> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double value = (i % 2 == 0 ? 1.0 : -1.0) * GetParam().amplitude;
        samples[i] = static_cast<std::int16_t>(std::lround(value));
    }
    EXPECT_NEAR(CaptureSink::level(PcmBuffer::fromInt16(samples)), GetParam().level, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Amplitudes, CaptureSinkLevel,
                         ::testing::Values(LevelCase{"fullScale", 32767, 1.0f},
                                           LevelCase{"minus25", 32767 * 0.056234, 0.5f},
                                           LevelCase{"minus50", 32767 * 0.0031623, 0.0f},
                                           LevelCase{"minus60", 32767 * 0.001, 0.0f},
                                           LevelCase{"zeros", 0, 0.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureSink, EmptyBufferShowsNothing) {
    // The exact comparison also fails on NaN, which an average over no samples could give.
    EXPECT_EQ(CaptureSink::level(PcmBuffer(PcmFormat::capture(), 16)), 0.0f);
}

}  // namespace
}  // namespace dovra
