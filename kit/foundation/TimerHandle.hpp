#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace dovra {

namespace detail {

// One scheduled callback, shared by the clock that fires it and the handle that may cancel it.
class TimerEntry {
public:
    explicit TimerEntry(std::function<void()> fire) : fire_(std::move(fire)) {}

    // Runs the callback unless it was cancelled or already fired.
    void fire() {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            fn.swap(fire_);
        }
        if (fn) {
            fn();
        }
    }

    // Drops the callback (and what it captured) at once.
    void cancel() {
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(fire_);
        // `dropped` dies after the lock is released (declared first).
    }

    bool pending() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(fire_);
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> fire_;
};

}  // namespace detail

// A timer from Clock::schedule. Copies share the timer. Destroying a handle does not cancel.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerEntry> entry) : entry_(std::move(entry)) {}

    // After this returns the callback will not start; it may be running right now on the
    // clock's thread. Safe from any thread, any number of times.
    void cancel() const {
        if (entry_) {
            entry_->cancel();
        }
    }

    // True until the timer fired or was cancelled.
    bool pending() const { return entry_ && entry_->pending(); }

private:
    std::shared_ptr<detail::TimerEntry> entry_;
};

}  // namespace dovra
