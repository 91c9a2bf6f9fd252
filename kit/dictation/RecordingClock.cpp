/*
 * Adds up running stretches and leaves out the pauses: start at 100, pause at 110, resume at 130
 * and stop at 135 give 10 + 5 = 15 seconds.
 */
#include "dictation/RecordingClock.hpp"

#include <algorithm>

namespace dovra {

namespace {

double runningTime(const std::optional<Date>& since, Date now) {
    // A clock set backwards counts as 0 instead of reducing the total.
    return since ? std::max(0.0, now.secondsSince2001 - since->secondsSince2001) : 0.0;
}

}  // namespace

void RecordingClock::start(Date now) {
    accumulated = 0;
    runningSince = now;
    isPaused = false;
}

void RecordingClock::pause(Date now) {
    if (!runningSince || isPaused) {
        return;
    }
    // Must come before the reset, which discards the stretch's start.
    accumulated += runningTime(runningSince, now);
    runningSince.reset();
    isPaused = true;
}

void RecordingClock::resume(Date now) {
    if (!isPaused) {
        return;
    }
    runningSince = now;
    isPaused = false;
}

double RecordingClock::stop(Date now) {
    const double total = elapsed(now);
    *this = RecordingClock{};
    return total;
}

double RecordingClock::elapsed(Date now) const {
    return accumulated + runningTime(runningSince, now);
}

}  // namespace dovra
