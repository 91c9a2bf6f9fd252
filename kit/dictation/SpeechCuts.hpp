#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dovra {

// Where a take's uncut audio may be cut: loudness per 20 ms frame, a silence threshold taken
// from the take's own loudness, and a cut half-way into a long enough pause. Times are counted
// from the first sample passed in. Arithmetic is in doubles throughout, so the frame counts at
// the edges (0.02 s steps against 0.25 s, 4 s, 8 s) come out the same everywhere.
struct SpeechCuts {
    SpeechCuts() = delete;

    static constexpr double frameSeconds = 0.02;
    static constexpr double levelFloor = 20.0;
    static constexpr std::size_t fewestThresholdFrames = 10;
    static constexpr double lowestThreshold = 300.0;
    static constexpr double leastVoicedSeconds = 1.0;
    static constexpr std::size_t shortestFirstFrames = 200;
    static constexpr std::size_t shortestLaterFrames = 500;
    static constexpr double pauseSeconds = 0.5;
    static constexpr double shortPauseSeconds = 0.25;
    static constexpr double shortPauseFirstAfter = 8.0;
    static constexpr double shortPauseLaterAfter = 16.0;
    static constexpr double longestUncutSeconds = 60.0;
    static constexpr std::size_t mostParts = 200;
    static constexpr double latestCutStartSeconds = 600.0;
    static constexpr double finishGraceSeconds = 5.0;
    // A take longer than this is uploaded whole, never as parts and a rest.
    static constexpr double longestRestTakeSeconds = 600.0;

    // The root mean square of each whole frame (a last partial frame is dropped); empty for a
    // rate of 0 or less.
    static std::vector<double> frameLevels(std::span<const std::int16_t> samples, int rate);
    // From the levels of at least 20: the larger of 300 and the smaller of 0.3 x the 80th and
    // 3 x the 10th percentile; nothing with fewer than 10 such frames.
    static std::optional<double> threshold(std::span<const double> levels);
    // The sample index, counted from the first sample passed in, at which to cut; `later` is
    // false for a take's first part. Nothing when no pause qualifies.
    static std::optional<std::size_t> cutPoint(std::span<const std::int16_t> samples, int rate,
                                               bool later);
};

}  // namespace dovra
