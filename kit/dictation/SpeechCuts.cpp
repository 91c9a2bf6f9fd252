/*
 * Finds a cut in three steps: samples become one loudness level per frame, the levels give a
 * silence threshold, and a single forward scan looks for the first pause long enough after enough
 * audio. Each step returns nothing when it has too little to go on, and cutPoint passes that on as
 * no cut.
 */
#include "dictation/SpeechCuts.hpp"

#include <algorithm>
#include <cmath>

namespace dovra {

namespace {

// At 16000 Hz a frame is 320 samples; at 11025 Hz, 220.5 is rounded down to 220. The minimum of 1
// keeps the divisions by this length valid at very low rates.
std::size_t frameLength(int rate) {
    const double perFrame = std::floor(static_cast<double>(rate) * SpeechCuts::frameSeconds);
    return std::max<std::size_t>(1, static_cast<std::size_t>(perFrame));
}

}  // namespace

std::vector<double> SpeechCuts::frameLevels(std::span<const std::int16_t> samples, int rate) {
    std::vector<double> levels;
    if (rate <= 0) return levels;
    const std::size_t length = frameLength(rate);
    const std::size_t frames = samples.size() / length;
    levels.reserve(frames);
    const std::int16_t* next = samples.data();
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Whole-number squares summed exactly; a frame of 32,767s stays far below 2^63.
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < length; ++i, ++next) {
            sum += static_cast<std::int64_t>(*next) * *next;
        }
        levels.push_back(std::sqrt(static_cast<double>(sum) / static_cast<double>(length)));
    }
    return levels;
}

std::optional<double> SpeechCuts::threshold(std::span<const double> levels) {
    std::vector<double> kept;
    kept.reserve(levels.size());
    for (double level : levels) {
        // Near-silent frames are left out so that they cannot pull the percentiles down.
        if (level >= levelFloor) kept.push_back(level);
    }
    if (kept.size() < fewestThresholdFrames) return std::nullopt;
    std::sort(kept.begin(), kept.end());
    const double last = static_cast<double>(kept.size() - 1);
    const double p10 = kept[static_cast<std::size_t>(std::floor(0.1 * last))];
    const double p80 = kept[static_cast<std::size_t>(std::floor(last * 0.8))];
    // With p10 at 200 and p80 at 4000 the candidates are 600 and 1200, so the threshold is 600.
    return std::max(lowestThreshold, std::min(0.3 * p80, 3.0 * p10));
}

std::optional<std::size_t> SpeechCuts::cutPoint(std::span<const std::int16_t> samples, int rate,
                                                bool later) {
    const std::vector<double> levels = frameLevels(samples, rate);
    const std::optional<double> limit = threshold(levels);
    if (!limit) return std::nullopt;
    const auto loudFrames =
        std::count_if(levels.begin(), levels.end(), [&](double level) { return level >= *limit; });
    if (static_cast<double>(loudFrames) * frameSeconds < leastVoicedSeconds) return std::nullopt;

    const std::size_t shortest = later ? shortestLaterFrames : shortestFirstFrames;
    const double shortPauseAfter = later ? shortPauseLaterAfter : shortPauseFirstAfter;
    // The frame after the last loud one, which is both the start of the current pause and the
    // length of audio before it.
    std::size_t quietStart = 0;
    std::size_t quietFrames = 0;
    bool heardSpeech = false;
    for (std::size_t frame = 0; frame < levels.size(); ++frame) {
        if (levels[frame] >= *limit) {
            heardSpeech = true;
            quietStart = frame + 1;
            quietFrames = 0;
            continue;
        }
        ++quietFrames;
        // The shorter pause is accepted by where the pause starts: from frame 400 (8 s) in a first
        // part, frame 800 (16 s) in a later one.
        const double pause = static_cast<double>(quietStart) * frameSeconds >= shortPauseAfter
                                 ? shortPauseSeconds
                                 : pauseSeconds;
        if (heardSpeech && quietStart >= shortest &&
            static_cast<double>(quietFrames) * frameSeconds >= pause) {
            // For a first part with speech up to frame 250, the 25th quiet frame completes 0.5 s;
            // half of that is 12.5, cut to 12, so the result is frame 262, or sample 83840 at
            // 16000 Hz.
            const auto into = static_cast<std::size_t>(pause / frameSeconds * 0.5);
            return (quietStart + into) * frameLength(rate);
        }
    }
    return std::nullopt;
}

}  // namespace dovra
