#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>

namespace dovra {

namespace detail {

// What a pool task and its handles share.
struct PoolTaskState {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr error;
};

}  // namespace detail

// A task running on a ThreadPool. Copies share the task; dropping every handle neither stops
// nor waits for it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::PoolTaskState> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }

    // Requests stop; the task ends at its next check. Safe from any thread.
    void cancel() const {
        if (state_) {
            state_->stop.request_stop();
        }
    }

    // Blocks until the task has ended. Never on the main thread, never from the task itself.
    void join() const {
        if (!state_) {
            return;
        }
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [this] { return state_->done; });
    }

    bool isDone() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // The exception the task ended with (CancellationError included), or null; meaningful
    // once done.
    std::exception_ptr error() const {
        if (!state_) {
            return nullptr;
        }
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

private:
    std::shared_ptr<detail::PoolTaskState> state_;
};

}  // namespace dovra
