#include "dictation/SpeechCuts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace dovra {
namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 320;

// Whole frames of a 440 Hz tone (loud) or of silence, so every frame is plainly one or the
// other.
class TakeBuilder {
public:
    TakeBuilder& tone(double seconds, double amplitude = 8000.0) {
        const auto count = frames(seconds) * kFrame;
        for (std::size_t i = 0; i < count; ++i, ++phase_) {
            samples_.push_back(static_cast<std::int16_t>(
                std::lround(amplitude * std::sin(2.0 * M_PI * 440.0 * phase_ / kRate))));
        }
        return *this;
    }
    TakeBuilder& silence(double seconds) {
        samples_.insert(samples_.end(), frames(seconds) * kFrame, 0);
        return *this;
    }
    const std::vector<std::int16_t>& samples() const { return samples_; }

private:
    static std::size_t frames(double seconds) {
        return static_cast<std::size_t>(std::llround(seconds / 0.02));
    }
    std::vector<std::int16_t> samples_;
    double phase_ = 0;
};

TEST(SpeechCutsLevels, RootMeanSquarePerWholeFrame) {
    std::vector<std::int16_t> samples(kFrame * 2 + 100, 0);
    for (std::size_t i = kFrame; i < 2 * kFrame; ++i) samples[i] = (i % 2 == 0) ? 300 : -300;
    const std::vector<double> levels = SpeechCuts::frameLevels(samples, kRate);
    EXPECT_EQ(levels, (std::vector<double>{0.0, 300.0}));  // the partial frame is dropped
    EXPECT_TRUE(SpeechCuts::frameLevels(samples, 0).empty());
    EXPECT_TRUE(SpeechCuts::frameLevels(std::vector<std::int16_t>(319, 5), kRate).empty());
}

TEST(SpeechCutsThreshold, NeedsTenFramesOfTwentyOrMore) {
    std::vector<double> levels(9, 1000.0);
    levels.insert(levels.end(), 50, 19.9);
    EXPECT_EQ(SpeechCuts::threshold(levels), std::nullopt);
    levels.push_back(20.0);
    // Ten kept levels: P10 is the lowest (20), so 3 x P10 = 60, raised to the floor of 300.
    EXPECT_EQ(SpeechCuts::threshold(levels), 300.0);
}

TEST(SpeechCutsThreshold, SmallerOfThePercentileBoundsAboveTheFloor) {
    std::vector<double> levels;
    for (int i = 1; i <= 100; ++i) levels.push_back(100.0 * i);
    // P10 = levels[9] = 1000, P80 = levels[79] = 8000: min(2400, 3000).
    EXPECT_EQ(SpeechCuts::threshold(levels), 2400.0);
}

struct CutCase {
    const char* name;
    std::vector<std::int16_t> samples;
    bool later;
    std::optional<std::size_t> cut;
};

class SpeechCutsCutPoint : public ::testing::TestWithParam<CutCase> {};

TEST_P(SpeechCutsCutPoint, CutsHalfWayIntoTheNeededPause) {
    const CutCase& row = GetParam();
    EXPECT_EQ(SpeechCuts::cutPoint(row.samples, kRate, row.later), row.cut);
}

INSTANTIATE_TEST_SUITE_P(
    Takes, SpeechCutsCutPoint,
    ::testing::Values(
        // A pause from 4.0 s: 25 quiet frames, the cut 12 frames in (frame 212).
        CutCase{"FirstPauseAtFour", TakeBuilder().tone(4.0).silence(1.0).samples(), false, 67'840},
        CutCase{"FirstPauseTooShort", TakeBuilder().tone(4.0).silence(0.48).tone(1.0).samples(),
                false, std::nullopt},
        CutCase{"FirstPauseTooEarly", TakeBuilder().tone(3.98).silence(2.0).samples(), false,
                std::nullopt},
        // From 8.0 s on, 13 quiet frames (0.26 s) are enough; the cut is 6 frames in.
        CutCase{"FirstShortPauseAtEight", TakeBuilder().tone(8.0).silence(0.26).tone(1.0).samples(),
                false, (400 + 6) * kFrame},
        CutCase{"FirstTwelveQuietFramesAtEight",
                TakeBuilder().tone(8.0).silence(0.24).tone(1.0).samples(), false, std::nullopt},
        // Later parts: 10 s before any cut, the shorter pause from 16 s.
        CutCase{"LaterPauseAtTen", TakeBuilder().tone(10.0).silence(1.0).samples(), true,
                (500 + 12) * kFrame},
        CutCase{"LaterPauseBeforeTen", TakeBuilder().tone(9.0).silence(1.0).tone(1.0).samples(),
                true, std::nullopt},
        CutCase{"LaterShortPauseAtEightIsNotEnough",
                TakeBuilder().tone(12.0).silence(0.3).tone(1.0).samples(), true, std::nullopt},
        CutCase{"LaterShortPauseAtSixteen",
                TakeBuilder().tone(16.0).silence(0.26).tone(1.0).samples(), true,
                (800 + 6) * kFrame},
        // Fewer than ten frames loud enough for the statistics: never a threshold.
        CutCase{"NineLoudFrames", TakeBuilder().tone(0.18).silence(10.0).samples(), false,
                std::nullopt},
        // A threshold, but under a second of frames at or above it.
        CutCase{"UnderASecondVoiced", TakeBuilder().silence(4.5).tone(0.98).silence(1.0).samples(),
                false, std::nullopt},
        CutCase{"ShortTake", TakeBuilder().tone(4.4).samples(), false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dovra
