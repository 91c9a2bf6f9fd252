#pragma once

#include <memory>
#include <thread>

#include "foundation/Clock.hpp"

namespace dovra {

// Real time: steady_clock for now(), system_clock for date(). Timers fire on one thread of
// the clock's own, started with the first timer, which sleeps until the next deadline and
// wakes for nothing else: a new or cancelled timer moves its alarm without waking it.
class SystemClock final : public Clock {
public:
    // Throws std::system_error when the system gives no alarm for its timers.
    SystemClock();
    ~SystemClock() override;
    SystemClock(const SystemClock&) = delete;
    SystemClock& operator=(const SystemClock&) = delete;

    // The process's one real clock, for whoever was given none.
    static const std::shared_ptr<const Clock>& shared();

    TimePoint now() const override;
    Date date() const override;
    TimerHandle schedule(Duration after, std::function<void()> fire) const override;
    TimerHandle scheduleRepeating(Duration period, std::function<void()> fire) const override;
    bool trySleepFor(Duration duration, std::stop_token stop) const override;

private:
    struct State;
    class Timer;
    TimerHandle start(Duration after, Duration period, std::function<void()> fire) const;
    static void runTimers(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    mutable std::thread timerThread_;
};

}  // namespace dovra
