/*
 * Ends flows, wakes sleeping ones and backs the handles that watch them. A sleep sets a timer and,
 * unless it ignores cancellation, a stop callback; whichever fires first posts the resume to the
 * flow's queue. Coroutines and done actions are posted there, not run by the caller.
 */
#include "foundation/Task.hpp"

namespace dovra {

namespace detail {

void FlowControl::finish(std::exception_ptr outcome) {
    error = std::move(outcome);
    // Set after `error`, so a thread that sees the flow done also finds its outcome written.
    done.store(true);
    std::vector<std::function<void()>> actions;
    actions.swap(doneActions_);
    for (auto& action : actions) {
        queue.post(std::move(action));
    }
}

void FlowControl::whenDone(std::function<void()> action) {
    if (done.load()) {
        queue.post(std::move(action));
    } else {
        doneActions_.push_back(std::move(action));
    }
}

// Shared by the timer and the stop callback: the first of them resumes the sleeper.
struct SleepAwaiter::Wake {
    Wake(MainQueue& q, std::coroutine_handle<> h) : queue(q), handle(h) {}

    void fire(bool stop) {
        // Timer and cancellation may fire on different threads; a second resume could reach a
        // frame already gone.
        if (resumed.exchange(true)) {
            return;
        }
        byStop = stop;
        queue.post([h = handle] { h.resume(); });
    }

    MainQueue& queue;
    std::coroutine_handle<> handle;
    std::atomic<bool> resumed{false};
    bool byStop = false;  // written by the winner before it posts the resume
};

bool SleepAwaiter::suspend(FlowControl& flow, std::coroutine_handle<> handle) {
    const bool watchStop = mode_ != OnCancel::Ignore;
    if (watchStop && flow.stop.stop_requested()) {
        cancelledBeforeStart_ = true;
        return false;
    }
    wake_ = std::make_shared<Wake>(flow.queue, handle);
    timer_ = clock_.schedule(duration_, [wake = wake_] { wake->fire(false); });
    if (watchStop) {
        // A stop requested since the check above fires inside this call; the resume is only
        // posted, so suspending finishes first.
        onStop_.emplace(flow.stop.get_token(), [wake = wake_] { wake->fire(true); });
    }
    return true;
}

bool SleepAwaiter::await_resume() {
    onStop_.reset();
    timer_.cancel();
    // The winner decides: a cancel arriving after the timer fired but before this resume still
    // counts as a full sleep.
    const bool cancelled = cancelledBeforeStart_ || (wake_ && wake_->byStop);
    if (!cancelled) {
        return true;
    }
    if (mode_ == OnCancel::Throw) {
        throw CancellationError();
    }
    return false;
}

}  // namespace detail

void MainTaskHandle::cancel() const {
    if (flow_) {
        flow_->stop.request_stop();
    }
}

bool MainTaskHandle::isCancelled() const { return flow_ && flow_->stop.stop_requested(); }

// An empty handle counts as done, yet onDone() on it drops the action.
bool MainTaskHandle::isDone() const { return !flow_ || flow_->done.load(); }

void MainTaskHandle::onDone(std::function<void()> action) const {
    if (flow_) {
        flow_->whenDone(std::move(action));
    }
}

std::exception_ptr MainTaskHandle::error() const { return flow_ ? flow_->error : nullptr; }

}  // namespace dovra
