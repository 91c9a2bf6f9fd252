#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "foundation/Date.hpp"
#include "foundation/TimerHandle.hpp"

namespace dovra {

// The one source of time and of waiting. Every wait and timer of the kit and the app goes
// through an injected Clock, so tests run on virtual time (FakeClock).
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time, for measuring and deadlines.
    virtual TimePoint now() const = 0;
    // Wall-clock time.
    virtual Date date() const = 0;

    // Calls `fire` once, `after` from now, on the clock's own thread (FakeClock: inside
    // advance). `fire` must only post or signal: it must not block or take long.
    virtual TimerHandle schedule(Duration after, std::function<void()> fire) const = 0;

    // Calls `fire` every `period` from now, on the clock's own thread, until the handle is
    // cancelled; a firing missed (the machine slept, a callback took long) is skipped, never
    // made up. Throws std::invalid_argument for a period that is not positive. `fire` as above.
    virtual TimerHandle scheduleRepeating(Duration period, std::function<void()> fire) const = 0;

    // Blocks for `duration`. Answers false as soon as stop is requested on `stop` (at once
    // when it already was), true when the time passed. An empty token cannot be cancelled.
    virtual bool trySleepFor(Duration duration, std::stop_token stop) const = 0;

    // As trySleepFor, but throws CancellationError on stop.
    void sleepFor(Duration duration, std::stop_token stop) const;
};

// Seconds as a Duration, truncated toward zero; negative and NaN give zero, huge values clamp.
Clock::Duration durationFromSeconds(double seconds);

}  // namespace dovra
