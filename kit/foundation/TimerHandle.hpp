#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace dovra {

namespace detail {

// One scheduled callback, shared by the clock that fires it and the handle that may cancel it.
// A repeating one keeps its callback from one firing to the next.
class TimerEntry {
public:
    explicit TimerEntry(std::function<void()> fire, bool repeating = false)
        : fire_(std::move(fire)), repeating_(repeating) {}
    virtual ~TimerEntry() = default;
    TimerEntry(const TimerEntry&) = delete;
    TimerEntry& operator=(const TimerEntry&) = delete;

    // Runs the callback unless it was cancelled or, once only, already fired. Answers whether
    // the timer wants to fire again. One clock thread fires an entry, never two at once.
    bool fire() {
        if (!repeating_) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex_);
                fn.swap(fire_);
            }
            if (fn) {
                fn();
            }
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            if (!fire_) {
                return false;
            }
            running_ = true;
        }
        // cancel() leaves the callback alone while it runs; it is dropped just after.
        fire_();
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        running_ = false;
        if (cancelled_) {
            dropped.swap(fire_);
        }
        return !cancelled_;
    }

    // Drops the callback (and what it captured) at once, or as soon as a running one returns.
    void cancel() {
        bool first = false;
        {
            std::function<void()> dropped;
            std::lock_guard lock(mutex_);
            first = !cancelled_;
            cancelled_ = true;
            if (!running_) {
                dropped.swap(fire_);
            }
            // `dropped` dies after the lock is released (declared first).
        }
        if (first) {
            cancelled();
        }
    }

    bool pending() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(fire_) && !cancelled_;
    }

protected:
    // Called once by the first cancel(), with no lock of the entry's held: the clock may take
    // the entry out of its schedule, so that it never wakes for it.
    virtual void cancelled() {}

private:
    mutable std::mutex mutex_;
    std::function<void()> fire_;
    const bool repeating_;
    bool running_ = false;
    bool cancelled_ = false;
};

}  // namespace detail

// A timer from Clock::schedule or Clock::scheduleRepeating. Copies share the timer. Destroying
// a handle does not cancel.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}

    // After this returns the callback will not start again; it may be running right now on the
    // clock's thread. Safe from any thread, the callback's own included, any number of times.
    void cancel() const {
        if (entry_) {
            entry_->cancel();
        }
    }

    // True until a one-shot timer fired, and until any timer was cancelled.
    bool pending() const { return entry_ && entry_->pending(); }

private:
    std::shared_ptr<detail::TimerEntry> entry_;
};

}  // namespace dovra
