#pragma once

#include <memory>

#include "foundation/Clock.hpp"

namespace dovra {

// Another clock's time run `factor` times as fast, for tests and benchmarks that must stand for
// hours of a program's periodic work in minutes: timers and sleeps last 1/factor as long, now()
// moves factor times as fast from the moment the clock was made, the wall date is the other
// clock's. Timers fire on the other clock's thread.
class ScaledClock final : public Clock {
public:
    // Throws std::invalid_argument unless 1 <= factor <= kMaxFactor.
    ScaledClock(std::shared_ptr<const Clock> base, double factor);

    static constexpr double kMaxFactor = 3600;

    TimePoint now() const override;
    Date date() const override;
    TimerHandle schedule(Duration after, std::function<void()> fire) const override;
    TimerHandle scheduleRepeating(Duration period, std::function<void()> fire) const override;
    bool trySleepFor(Duration duration, std::stop_token stop) const override;

private:
    Duration shortened(Duration duration) const;

    std::shared_ptr<const Clock> base_;
    double factor_;
    TimePoint origin_;
};

}  // namespace dovra
