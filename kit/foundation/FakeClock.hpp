#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/Clock.hpp"

namespace dovra {

// Virtual time for tests: nothing moves until the test calls advance(). Timers fire inside
// advance() on the test's thread; sleepers blocked on other threads wake once virtual time
// reaches their deadline. A test waits for work to reach its wait with waitForWaiters(),
// never by sleeping.
class FakeClock final : public Clock {
public:
    // The wall clock starts at `start`; monotonic time at an arbitrary fixed point.
    explicit FakeClock(Date start = Date{700000000.0});
    ~FakeClock() override;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    TimePoint now() const override;
    Date date() const override;
    // A timer with a zero or negative delay fires at the next advance(), advance(0) included.
    TimerHandle schedule(Duration after, std::function<void()> fire) const override;
    // Fires at each whole period within an advance(), as many times as the step holds.
    TimerHandle scheduleRepeating(Duration period, std::function<void()> fire) const override;
    // A zero or negative duration returns at once without blocking.
    bool trySleepFor(Duration duration, std::stop_token stop) const override;

    // Moves virtual time forward by `by`, stopping at each due timer's deadline to fire it:
    // deadline order, equal deadlines in scheduling order, timers that fired callbacks
    // schedule within the step included. Wakes the sleepers whose deadline has passed.
    void advance(Duration by);
    // Sets the wall clock; monotonic time does not move.
    void setDate(Date date);

    // Threads blocked in trySleepFor/sleepFor.
    std::size_t sleepers() const;
    // Timers neither fired nor cancelled.
    std::size_t pendingTimers() const;
    // Waits in real time, up to `limit`, until sleepers() + pendingTimers() >= `count`.
    bool waitForWaiters(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    struct Scheduled {
        std::shared_ptr<detail::TimerEntry> entry;
        Duration period;  // zero for a one-shot timer
    };
    struct Sleeper {
        TimePoint deadline;
        bool woken = false;
    };

    std::size_t waitersLocked() const;
    void wakeDueSleepersLocked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TimePoint now_;
    double wallAtStart_;
    TimePoint start_;
    mutable std::multimap<TimePoint, Scheduled> timers_;
    mutable std::vector<Sleeper*> sleepers_;
};

}  // namespace dovra
