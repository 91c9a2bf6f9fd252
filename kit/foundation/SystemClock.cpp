#include "foundation/SystemClock.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace dovra {

// The timers by deadline, and one alarm (a timerfd on the monotonic clock, which steady_clock
// reads) always set to the earliest of them. Whoever changes the schedule sets the alarm, so
// the timer thread blocks on it alone and wakes only when a timer is due or the clock ends.
struct SystemClock::State {
    using Timers = std::multimap<TimePoint, std::shared_ptr<Timer>>;

    State();
    ~State();

    // Sets the alarm to the earliest deadline, or clears it when nothing is scheduled.
    void setAlarmLocked();
    void unlink(Timer& timer);

    std::mutex mutex;
    Timers timers;
    // Taken out of `timers` while they fire; kept to reuse its room from one firing to the next.
    std::vector<Timers::node_type> due;
    const int alarm;
    std::optional<TimePoint> alarmSetFor;
    bool stopping = false;
};

class SystemClock::Timer final : public detail::TimerEntry {
public:
    Timer(std::weak_ptr<State> state, Duration period, std::function<void()> fire)
        : TimerEntry(std::move(fire), period > Duration::zero()),
          state_(std::move(state)),
          period(period) {}

    std::weak_ptr<State> state_;
    const Duration period;  // zero for a one-shot timer
    // Where it stands in the schedule, while it stands there; under the state's mutex.
    State::Timers::iterator where;
    bool linked = false;

private:
    void cancelled() override {
        if (auto state = state_.lock()) {
            state->unlink(*this);
        }
    }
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

void setAlarm(int alarm, std::optional<Clock::TimePoint> at) {
    itimerspec value{};
    if (at) {
        const auto since = at->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        value.it_value.tv_sec = static_cast<time_t>(seconds.count());
        value.it_value.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        // All zero would clear the alarm; a moment in the past rings at once.
        if (value.it_value.tv_sec <= 0 && value.it_value.tv_nsec <= 0) {
            value.it_value.tv_nsec = 1;
        }
    }
    // Cannot fail for a valid descriptor and value.
    (void)::timerfd_settime(alarm, TFD_TIMER_ABSTIME, &value, nullptr);
}

}  // namespace

SystemClock::State::State() : alarm(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (alarm < 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
}

SystemClock::State::~State() { ::close(alarm); }

void SystemClock::State::setAlarmLocked() {
    std::optional<TimePoint> next;
    if (stopping) {
        next = TimePoint{};  // rings at once: the thread ends
    } else if (!timers.empty()) {
        next = timers.begin()->first;
    }
    if (next == alarmSetFor) {
        return;
    }
    alarmSetFor = next;
    setAlarm(alarm, next);
}

void SystemClock::State::unlink(Timer& timer) {
    // Declared first: the node holds the schedule's reference, dropped once the lock is not.
    Timers::node_type node;
    std::lock_guard lock(mutex);
    if (!timer.linked) {
        return;  // firing, or already gone
    }
    timer.linked = false;
    node = timers.extract(timer.where);
    setAlarmLocked();
}

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

const std::shared_ptr<const Clock>& SystemClock::shared() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

SystemClock::~SystemClock() {
    State::Timers dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        dropped.swap(state_->timers);
        for (auto& [deadline, timer] : dropped) {
            timer->linked = false;
        }
        state_->setAlarmLocked();
    }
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
    return start(after, Duration::zero(), std::move(fire));
}

TimerHandle SystemClock::scheduleRepeating(Duration period, std::function<void()> fire) const {
    if (period <= Duration::zero()) {
        throw std::invalid_argument("a repeating timer needs a positive period");
    }
    return start(period, period, std::move(fire));
}

TimerHandle SystemClock::start(Duration after, Duration period, std::function<void()> fire) const {
    auto timer = std::make_shared<Timer>(state_, period, std::move(fire));
    const TimePoint deadline = deadlineAfter(now(), after);
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
        return TimerHandle();
    }
    timer->where = state_->timers.emplace(deadline, timer);
    timer->linked = true;
    state_->setAlarmLocked();
    if (!timerThread_.joinable()) {
        timerThread_ = std::thread([state = state_] { runTimers(state); });
    }
    return TimerHandle(timer);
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
    State& state = *stateRef;
    for (;;) {
        std::uint64_t rings = 0;
        // Blocks until the alarm rings; a read that fails was interrupted, or the alarm was
        // moved after it rang (ECANCELED is only for wall-clock alarms): look again either way.
        (void)::read(state.alarm, &rings, sizeof rings);
        std::unique_lock lock(state.mutex);
        if (state.stopping) {
            return;
        }
        // The alarm rang, or was moved under the read: it is set again below.
        state.alarmSetFor.reset();
        const TimePoint current = std::chrono::steady_clock::now();
        while (!state.timers.empty() && state.timers.begin()->first <= current) {
            state.due.push_back(state.timers.extract(state.timers.begin()));
            state.due.back().mapped()->linked = false;
        }
        if (state.due.empty()) {
            state.setAlarmLocked();
            continue;
        }
        lock.unlock();
        for (auto& node : state.due) {
            node.mapped()->fire();
        }
        lock.lock();
        if (state.stopping) {
            // A repeating timer's callback is still held: it dies without the lock.
            std::vector<State::Timers::node_type> dropped;
            dropped.swap(state.due);
            lock.unlock();
            return;
        }
        for (auto& node : state.due) {
            Timer& timer = *node.mapped();
            // Checked here, under the schedule's lock: a cancel from now on finds it linked.
            if (timer.period == Duration::zero() || !timer.pending()) {
                continue;
            }
            TimePoint next = node.key() + timer.period;
            if (next <= current) {
                next += timer.period * ((current - next) / timer.period + 1);
            }
            node.key() = next;
            timer.where = state.timers.insert(std::move(node));
            timer.linked = true;
        }
        // Spent one-shot timers die here; their callbacks were dropped when they fired.
        state.due.clear();
        state.setAlarmLocked();
    }
}

}  // namespace dovra
