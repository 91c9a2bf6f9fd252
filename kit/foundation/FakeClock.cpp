/*
 * Keeps virtual time that moves only in advance(), with timers in a map ordered by deadline and
 * blocked threads in a list of sleepers. One mutex guards the times and both collections, and one
 * condition variable serves the sleepers and waitForWaiters() alike. advance() steps from deadline
 * to deadline, marking due sleepers and running each callback with the mutex released.
 */
#include "foundation/FakeClock.hpp"

#include <algorithm>
#include <stdexcept>

namespace dovra {

namespace {

// Far from the epoch both ways, so tests may subtract hours from now() freely.
constexpr Clock::TimePoint kVirtualStart{std::chrono::hours(24 * 365)};

Clock::TimePoint addClamped(Clock::TimePoint from, Clock::Duration by) {
    if (by <= Clock::Duration::zero()) {
        return from;
    }
    // Compares against the room left, because computing from + by first could overflow.
    if (by > Clock::TimePoint::max() - from) {
        return Clock::TimePoint::max();
    }
    return from + by;
}

}  // namespace

FakeClock::FakeClock(Date start)
    : now_(kVirtualStart), wallAtStart_(start.secondsSince2001), start_(kVirtualStart) {}

FakeClock::~FakeClock() {
    // Declared before the lock and so destroyed after it: whatever the callbacks captured is
    // released with the mutex free.
    std::multimap<TimePoint, Scheduled> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(timers_);
}

Clock::TimePoint FakeClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Date FakeClock::date() const {
    std::lock_guard lock(mutex_);
    return Date{wallAtStart_ + std::chrono::duration<double>(now_ - start_).count()};
}

void FakeClock::setDate(Date date) {
    std::lock_guard lock(mutex_);
    // Solves for the base that makes date() give the new value now: with 100 s elapsed, setting
    // 500 stores 400.
    wallAtStart_ = date.secondsSince2001 - std::chrono::duration<double>(now_ - start_).count();
}

TimerHandle FakeClock::schedule(Duration after, std::function<void()> fire) const {
    auto entry = std::make_shared<detail::TimerEntry>(std::move(fire));
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(addClamped(now_, after), Scheduled{entry, Duration::zero()});
    }
    // A new timer counts as a waiter, so waitForWaiters() must check again.
    changed_.notify_all();
    return TimerHandle(entry);
}

TimerHandle FakeClock::scheduleRepeating(Duration period, std::function<void()> fire) const {
    if (period <= Duration::zero()) {
        throw std::invalid_argument("a repeating timer needs a positive period");
    }
    auto entry = std::make_shared<detail::TimerEntry>(std::move(fire), true);
    {
        std::lock_guard lock(mutex_);
        timers_.emplace(addClamped(now_, period), Scheduled{entry, period});
    }
    changed_.notify_all();
    return TimerHandle(entry);
}

bool FakeClock::trySleepFor(Duration duration, std::stop_token stop) const {
    if (stop.stop_requested()) {
        return false;
    }
    if (duration <= Duration::zero()) {
        return true;
    }
    // Registered before locking: it runs at once when stop is already requested.
    std::stop_callback onStop(stop, [this] {
        { std::lock_guard lock(mutex_); }
        // Passing through the mutex first means the sleeper is either already waiting or has yet
        // to test its condition, so this notice cannot be lost.
        changed_.notify_all();
    });
    // Declared after onStop so that it unlocks first on return: onStop's destructor waits for a
    // callback running on another thread, which may need this mutex.
    std::unique_lock lock(mutex_);
    Sleeper sleeper{addClamped(now_, duration)};
    sleepers_.push_back(&sleeper);
    changed_.notify_all();
    changed_.wait(lock, [&] { return sleeper.woken || stop.stop_requested(); });
    // The list points into this stack frame, so the entry must go before returning, while the wait
    // still leaves the mutex held.
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
    return sleeper.woken;
}

void FakeClock::advance(Duration by) {
    std::unique_lock lock(mutex_);
    const TimePoint target = addClamped(now_, by);
    for (;;) {
        // Looked up afresh on each pass, since callbacks may have changed the map while the mutex
        // was free.
        auto next = timers_.begin();
        if (next == timers_.end() || next->first > target) {
            break;
        }
        Scheduled scheduled = std::move(next->second);
        const TimePoint deadline = next->first;
        now_ = std::max(now_, deadline);
        timers_.erase(next);
        wakeDueSleepersLocked();
        // The callback may call now() or schedule(), which take this same non-recursive mutex.
        lock.unlock();
        changed_.notify_all();
        if (!scheduled.entry->fire() || scheduled.period == Duration::zero()) {
            // Dropped before relocking, so a last reference does not destroy the callback under
            // the mutex.
            scheduled.entry.reset();
        }
        lock.lock();
        if (scheduled.entry) {
            // Counts from the deadline, not from now_: a 10 s period under advance(35 s) fires at
            // 10, 20 and 30 and is left waiting for 40.
            timers_.emplace(addClamped(deadline, scheduled.period), std::move(scheduled));
        }
    }
    now_ = std::max(now_, target);
    wakeDueSleepersLocked();
    lock.unlock();
    changed_.notify_all();
}

void FakeClock::wakeDueSleepersLocked() const {
    for (Sleeper* sleeper : sleepers_) {
        if (sleeper->deadline <= now_) {
            // The mark lasts until the sleeper's own thread runs and removes itself, which is why
            // the counts below skip woken sleepers.
            sleeper->woken = true;
        }
    }
}

std::size_t FakeClock::waitersLocked() const {
    std::size_t count = 0;
    for (const Sleeper* sleeper : sleepers_) {
        if (!sleeper->woken) {
            ++count;
        }
    }
    for (const auto& [deadline, scheduled] : timers_) {
        // A cancelled timer can stay in the map until its deadline comes up, so map size alone
        // would count too many.
        if (scheduled.entry->pending()) {
            ++count;
        }
    }
    return count;
}

std::size_t FakeClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                                  [](const Sleeper* s) { return !s->woken; }));
}

std::size_t FakeClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(timers_.begin(), timers_.end(),
                      [](const auto& item) { return item.second.entry->pending(); }));
}

bool FakeClock::waitForWaiters(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waitersLocked() >= count; });
}

}  // namespace dovra
