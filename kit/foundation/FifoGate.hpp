#pragma once

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "foundation/CancellationError.hpp"
#include "foundation/Task.hpp"

namespace dovra {

namespace detail {

struct FifoGateState {
    struct Waiter {
        bool granted = false;
        bool cancelled = false;
        std::function<void()> wake;  // empty for blocking waiters, which watch `changed`
    };

    // Hands the gate to the first waiter, or frees it.
    void release() {
        std::shared_ptr<Waiter> next;
        {
            std::lock_guard lock(mutex);
            if (waiters.empty()) {
                held = false;
                return;
            }
            next = std::move(waiters.front());
            waiters.pop_front();
            next->granted = true;
        }
        if (next->wake) {
            next->wake();
        } else {
            changed.notify_all();
        }
    }

    // A flow's waiter whose flow was cancelled: leaves the line unless already granted.
    void abandon(const std::shared_ptr<Waiter>& waiter) {
        {
            std::lock_guard lock(mutex);
            if (waiter->granted || waiter->cancelled) {
                return;
            }
            waiter->cancelled = true;
            waiters.remove(waiter);
        }
        waiter->wake();
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::list<std::shared_ptr<Waiter>> waiters;
};

}  // namespace detail

// A lock that serves its waiters strictly in arrival order. Releasing it hands it straight to
// the first waiter (it never becomes free in between), so a newcomer cannot barge ahead.
// Blocking threads use acquire(); main-thread flows use co_await enter().
class FifoGate {
public:
    // Holding the gate; destroying (or reset()) passes it on.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Pass() { reset(); }
        explicit operator bool() const { return state_ != nullptr; }
        void reset() {
            if (auto state = std::move(state_)) {
                state->release();
            }
        }

    private:
        friend class FifoGate;
        explicit Pass(std::shared_ptr<detail::FifoGateState> state) : state_(std::move(state)) {}
        std::shared_ptr<detail::FifoGateState> state_;
    };

    FifoGate();

    // Blocks until this caller holds the gate; throws CancellationError on stop (leaving its
    // place in line). Never on the main thread.
    [[nodiscard]] Pass acquire(std::stop_token stop = {});
    // The gate when it is free and nobody waits, else nothing.
    [[nodiscard]] std::optional<Pass> tryAcquire();

    // Inside a Task: co_await gate.enter() answers a Pass. Throws CancellationError when the
    // flow was cancelled before or is cancelled while waiting.
    class EnterAwaiter;
    EnterAwaiter enter();

    bool isHeld() const;
    std::size_t waiterCount() const;

private:
    std::shared_ptr<detail::FifoGateState> state_;
};

class FifoGate::EnterAwaiter {
public:
    explicit EnterAwaiter(std::shared_ptr<detail::FifoGateState> state)
        : state_(std::move(state)) {}
    EnterAwaiter(const EnterAwaiter&) = delete;
    EnterAwaiter& operator=(const EnterAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    template <typename P>
    bool await_suspend(std::coroutine_handle<P> handle) {
        detail::FlowControl& flow = detail::flowOf(handle);
        if (flow.stop.stop_requested()) {
            cancelled_ = true;
            return false;
        }
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->held && state_->waiters.empty()) {
                state_->held = true;
                return false;
            }
            waiter_ = std::make_shared<detail::FifoGateState::Waiter>();
            waiter_->wake = [queue = &flow.queue, h = std::coroutine_handle<>(handle)] {
                queue->post([h] { h.resume(); });
            };
            state_->waiters.push_back(waiter_);
        }
        onStop_.emplace(flow.stop.get_token(),
                        [state = state_, waiter = waiter_] { state->abandon(waiter); });
        return true;
    }

    Pass await_resume() {
        onStop_.reset();
        if (cancelled_ || (waiter_ && waiter_->cancelled)) {
            throw CancellationError();
        }
        return Pass(state_);
    }

private:
    std::shared_ptr<detail::FifoGateState> state_;
    std::shared_ptr<detail::FifoGateState::Waiter> waiter_;
    bool cancelled_ = false;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

inline FifoGate::FifoGate() : state_(std::make_shared<detail::FifoGateState>()) {}

inline FifoGate::Pass FifoGate::acquire(std::stop_token stop) {
    checkCancelled(stop);
    auto waiter = std::make_shared<detail::FifoGateState::Waiter>();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->held && state_->waiters.empty()) {
            state_->held = true;
            return Pass(state_);
        }
        state_->waiters.push_back(waiter);
    }
    auto state = state_;
    std::stop_callback onStop(stop, [state] {
        { std::lock_guard lock(state->mutex); }
        state->changed.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return waiter->granted || stop.stop_requested(); });
    if (waiter->granted) {
        return Pass(state);
    }
    state->waiters.remove(waiter);
    throw CancellationError();
}

inline std::optional<FifoGate::Pass> FifoGate::tryAcquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->held || !state_->waiters.empty()) {
        return std::nullopt;
    }
    state_->held = true;
    return Pass(state_);
}

inline FifoGate::EnterAwaiter FifoGate::enter() { return EnterAwaiter(state_); }

inline bool FifoGate::isHeld() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

inline std::size_t FifoGate::waiterCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace dovra
