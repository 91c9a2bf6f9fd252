/*
 * Speeds up a base clock by dividing the waits handed to it and multiplying the time passed since
 * construction. Both use one factor, so at factor 60 a wait of 60 s takes 1 s of base time while
 * now() moves on by 60 s.
 */
#include "foundation/ScaledClock.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace dovra {

ScaledClock::ScaledClock(std::shared_ptr<const Clock> base, double factor)
    : base_(std::move(base)), factor_(factor) {
    if (!base_) throw std::invalid_argument("a scaled clock needs a clock to scale");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(factor >= 1 && factor <= kMaxFactor)) {
        throw std::invalid_argument("a clock's speed-up must lie between 1 and 3600");
    }
    origin_ = base_->now();
}

Clock::Duration ScaledClock::shortened(Duration duration) const {
    if (duration <= Duration::zero()) return duration;
    const auto scaled = std::chrono::duration<double, Duration::period>(duration) / factor_;
    // With factor 1, Duration::max() turned into a double can round up past the largest tick
    // count, and casting that back would overflow.
    if (scaled >= std::chrono::duration<double, Duration::period>(Duration::max())) {
        return Duration::max();
    }
    // A positive wait stays positive: a repeating timer needs a period.
    return std::max(Duration(1), std::chrono::duration_cast<Duration>(scaled));
}

Clock::TimePoint ScaledClock::now() const {
    const auto passed = std::chrono::duration<double, Duration::period>(base_->now() - origin_);
    return origin_ + std::chrono::duration_cast<Duration>(passed * factor_);
}

Date ScaledClock::date() const { return base_->date(); }

TimerHandle ScaledClock::schedule(Duration after, std::function<void()> fire) const {
    return base_->schedule(shortened(after), std::move(fire));
}

TimerHandle ScaledClock::scheduleRepeating(Duration period, std::function<void()> fire) const {
    return base_->scheduleRepeating(shortened(period), std::move(fire));
}

bool ScaledClock::trySleepFor(Duration duration, std::stop_token stop) const {
    return base_->trySleepFor(shortened(duration), std::move(stop));
}

}  // namespace dovra
