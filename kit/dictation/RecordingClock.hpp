#pragma once

#include <optional>

#include "foundation/Date.hpp"

namespace dovra {

// The active recording time of one take: paused time does not count. Takes the current time
// from its caller and touches no clock itself.
struct RecordingClock {
    double accumulated = 0;  // seconds collected before the current running stretch
    std::optional<Date>
        runningSince;  // start of the running stretch; absent when stopped or paused
    bool isPaused = false;

    bool operator==(const RecordingClock&) const = default;

    // Begins a new measurement at `now`.
    void start(Date now);
    // Stops counting at `now`; nothing happens when not running.
    void pause(Date now);
    // Counts again from `now`; nothing happens unless paused.
    void resume(Date now);
    // The total at `now`, then back to a new clock.
    double stop(Date now);
    // The time so far at `now`; a `now` before the running stretch adds nothing.
    double elapsed(Date now) const;
};

}  // namespace dovra
