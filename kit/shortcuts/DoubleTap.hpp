#pragma once

#include <optional>

#include "foundation/Clock.hpp"

namespace dovra {

// Tells a double tap of the hold key (which starts a hands-free dictation) from ordinary
// presses. A tap is a press released less than 0.18 s after it began; a double tap is a
// second press at most 0.35 s after the first tap's release.
struct DoubleTap {
    enum class Press { ordinary, startHandsFree, stopHandsFree };

    static constexpr Clock::Duration kTapLimit = std::chrono::milliseconds(180);
    static constexpr Clock::Duration kDoubleTapGap = std::chrono::milliseconds(350);

    bool handsFree = false;
    std::optional<Clock::TimePoint> lastTapEnd;  // release of the last clean short tap
    std::optional<Clock::TimePoint> pressStart;  // start of the current ordinary press
    bool typed = false;                          // the current press cannot count as a tap
    bool swallowRelease = false;                 // the next release of the hold key is ignored

    Press press(bool secure, Clock::TimePoint time);
    // True when the release is swallowed.
    bool release(bool wasActive, bool secure, Clock::TimePoint time);

    bool operator==(const DoubleTap&) const = default;
};

}  // namespace dovra
