#include "foundation/SystemClock.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace dovra {

struct SystemClock::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<TimePoint, std::shared_ptr<detail::TimerEntry>> timers;
    bool stopping = false;
};

namespace {

// Far enough for any real wait, near enough that the C library's time arithmetic cannot
// overflow.
Clock::TimePoint deadlineAfter(Clock::TimePoint from, Clock::Duration after) {
    constexpr Clock::Duration kFarest = std::chrono::hours(24 * 365 * 100);
    if (after <= Clock::Duration::zero()) {
        return from;
    }
    return from + (after < kFarest ? after : kFarest);
}

}  // namespace

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

const std::shared_ptr<const Clock>& SystemClock::shared() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

SystemClock::~SystemClock() {
    std::multimap<TimePoint, std::shared_ptr<detail::TimerEntry>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->timers);
    }
    state_->changed.notify_all();
    if (timerThread_.joinable()) {
        // A timer callback may own the last reference to this clock; the thread cannot join
        // itself, and it holds the state it needs.
        if (timerThread_.get_id() == std::this_thread::get_id()) {
            timerThread_.detach();
        } else {
            timerThread_.join();
        }
    }
}

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

Date SystemClock::date() const { return Date::fromSystem(std::chrono::system_clock::now()); }

TimerHandle SystemClock::schedule(Duration after, std::function<void()> fire) const {
    auto entry = std::make_shared<detail::TimerEntry>(std::move(fire));
    const TimePoint deadline = deadlineAfter(now(), after);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) {
            return TimerHandle();
        }
        state_->timers.emplace(deadline, entry);
        if (!timerThread_.joinable()) {
            timerThread_ = std::thread([state = state_] { runTimers(state); });
        }
    }
    state_->changed.notify_all();
    return TimerHandle(entry);
}

bool SystemClock::trySleepFor(Duration duration, std::stop_token stop) const {
    if (stop.stop_requested()) {
        return false;
    }
    std::mutex mutex;
    std::condition_variable woken;
    // Registered before locking: it runs at once when stop is already requested.
    std::stop_callback onStop(stop, [&] {
        { std::lock_guard lock(mutex); }
        woken.notify_all();
    });
    const TimePoint deadline = deadlineAfter(now(), duration);
    std::unique_lock lock(mutex);
    woken.wait_until(lock, deadline, [&] { return stop.stop_requested(); });
    return !stop.stop_requested();
}

void SystemClock::runTimers(const std::shared_ptr<State>& stateRef) {
    SystemClock::State& state = *stateRef;
    std::unique_lock lock(state.mutex);
    while (!state.stopping) {
        if (state.timers.empty()) {
            state.changed.wait(lock);
            continue;
        }
        const auto next = state.timers.begin()->first;
        if (std::chrono::steady_clock::now() < next) {
            state.changed.wait_until(lock, next);
            continue;
        }
        std::vector<std::shared_ptr<detail::TimerEntry>> due;
        const auto current = std::chrono::steady_clock::now();
        while (!state.timers.empty() && state.timers.begin()->first <= current) {
            due.push_back(std::move(state.timers.begin()->second));
            state.timers.erase(state.timers.begin());
        }
        lock.unlock();
        for (auto& entry : due) {
            entry->fire();
        }
        due.clear();
        lock.lock();
    }
}

}  // namespace dovra
