#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/MainQueue.hpp"

namespace dovra {

// A value (or an error) delivered once, possibly from another thread; the first write wins
// and later ones are ignored. Copies share one slot. Unlike std::shared_future, waiting can be
// cancelled and bounded through the injected Clock.
template <typename T>
class OneShot {
public:
    OneShot() : state_(std::make_shared<State>()) {}

    // Answers whether this write was the first.
    bool set(T value) const { return complete(std::move(value), nullptr); }
    bool setException(std::exception_ptr error) const {
        return complete(std::nullopt, std::move(error));
    }

    bool isReady() const {
        std::lock_guard lock(state_->mutex);
        return state_->ready;
    }

    // The value, or nothing while not ready; rethrows a stored error.
    std::optional<T> tryGet() const {
        std::lock_guard lock(state_->mutex);
        if (!state_->ready) {
            return std::nullopt;
        }
        return resultLocked();
    }

    // Blocks until ready; throws CancellationError once stop is requested. Never call it on
    // the main thread.
    T get(std::stop_token stop = {}) const {
        std::shared_ptr<State> state = state_;
        std::stop_callback onStop(stop, [state] { state->wakeAll(); });
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return state->ready || stop.stop_requested(); });
        if (!state->ready) {
            throw CancellationError();
        }
        return *resultLocked();
    }

    // As get, but answers nothing once `clock` reaches `deadline` first.
    std::optional<T> getUntil(const Clock& clock, Clock::TimePoint deadline,
                              std::stop_token stop = {}) const {
        std::shared_ptr<State> state = state_;
        auto expired = std::make_shared<bool>(false);
        TimerHandle timer;
        const Clock::TimePoint current = clock.now();
        if (deadline <= current) {
            *expired = true;
        } else {
            timer = clock.schedule(deadline - current, [state, expired] {
                {
                    std::lock_guard lock(state->mutex);
                    *expired = true;
                }
                state->changed.notify_all();
            });
        }
        std::stop_callback onStop(stop, [state] { state->wakeAll(); });
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock,
                            [&] { return state->ready || *expired || stop.stop_requested(); });
        const bool ready = state->ready;
        const bool timedOut = *expired;
        std::optional<T> value = ready ? state->value : std::nullopt;
        std::exception_ptr error = ready ? state->error : nullptr;
        lock.unlock();
        timer.cancel();
        if (error) {
            std::rethrow_exception(error);
        }
        if (!ready && !timedOut) {
            throw CancellationError();
        }
        return value;
    }

    // Posts `fn` to `queue` once ready (at once when it already is). `fn` usually holds a
    // copy of this OneShot and calls tryGet().
    void onReady(MainQueue& queue, std::function<void()> fn) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->ready) {
                state_->readyActions.push_back({&queue, std::move(fn)});
                return;
            }
        }
        queue.post(std::move(fn));
    }

private:
    struct ReadyAction {
        MainQueue* queue;
        std::function<void()> fn;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool ready = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<ReadyAction> readyActions;

        void wakeAll() {
            { std::lock_guard lock(mutex); }
            changed.notify_all();
        }
    };

    bool complete(std::optional<T> value, std::exception_ptr error) const {
        std::vector<ReadyAction> actions;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->ready) {
                return false;
            }
            state_->ready = true;
            state_->value = std::move(value);
            state_->error = std::move(error);
            actions.swap(state_->readyActions);
        }
        state_->changed.notify_all();
        for (auto& action : actions) {
            action.queue->post(std::move(action.fn));
        }
        return true;
    }

    std::optional<T> resultLocked() const {
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        return state_->value;
    }

    std::shared_ptr<State> state_;
};

}  // namespace dovra
