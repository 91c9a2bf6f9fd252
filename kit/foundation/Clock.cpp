/*
 * Builds the throwing sleep on trySleepFor and converts seconds to clock ticks.
 */
#include "foundation/Clock.hpp"

#include <cmath>

#include "foundation/CancellationError.hpp"

namespace dovra {

void Clock::sleepFor(Duration duration, std::stop_token stop) const {
    if (!trySleepFor(duration, std::move(stop))) {
        throw CancellationError();
    }
}

Clock::Duration durationFromSeconds(double seconds) {
    // Written as a negation so that NaN, which fails every ordered comparison, lands here too.
    if (!(seconds > 0)) {
        return Clock::Duration::zero();
    }
    const std::chrono::duration<double> asDouble(seconds);
    // Checked as doubles, since casting an out-of-range value to integer ticks is undefined.
    if (asDouble >= std::chrono::duration<double>(Clock::Duration::max())) {
        return Clock::Duration::max();
    }
    return std::chrono::duration_cast<Clock::Duration>(asDouble);
}

}  // namespace dovra
