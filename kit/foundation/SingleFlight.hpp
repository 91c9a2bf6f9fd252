#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "foundation/CancellationError.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {

// At most one refresh at a time: a caller that finds one running joins it and shares its
// outcome (value or exception); otherwise it starts one on the pool. The refresh runs as its
// own task, so a starter that gives up does not stop it, and it clears its own slot when it
// ends, so no caller ever joins a refresh that has already ended.
template <typename T>
class SingleFlight {
public:
    explicit SingleFlight(ThreadPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

    // Requests stop of a running refresh; never waits for it.
    ~SingleFlight() {
        std::shared_ptr<Flight> running;
        {
            std::lock_guard lock(state_->mutex);
            running.swap(state_->current);
        }
        if (running) {
            running->stop.request_stop();
        }
    }
    SingleFlight(const SingleFlight&) = delete;
    SingleFlight& operator=(const SingleFlight&) = delete;

    // Joins the running refresh or starts `refresh(stop)` on the pool, then waits for its
    // outcome. Stop on `stop` ends only this caller's wait (CancellationError); the refresh
    // runs on for the others. Blocks: never call it on the main thread.
    template <typename F>
    T run(F refresh, std::stop_token stop) {
        static_assert(std::is_invocable_r_v<T, F&, std::stop_token>);
        checkCancelled(stop);
        std::shared_ptr<Flight> flight;
        bool start = false;
        {
            std::lock_guard lock(state_->mutex);
            flight = state_->current;
            if (!flight) {
                flight = std::make_shared<Flight>();
                state_->current = flight;
                start = true;
            }
            ++state_->waiting;
        }
        struct Leave {
            State& state;
            ~Leave() {
                std::lock_guard lock(state.mutex);
                --state.waiting;
            }
        } leave{*state_};
        if (start) {
            try {
                pool_.spawn([state = state_, flight,
                             fn = std::move(refresh)](std::stop_token poolStop) mutable {
                    runFlight(*state, flight, fn, poolStop);
                });
            } catch (...) {
                finishFlight(*state_, flight, std::nullopt, std::current_exception());
                throw;
            }
        }
        return flight->result.get(stop);
    }

    // Forgets the running refresh without stopping it: callers already waiting still get its
    // outcome, the next caller starts a new one.
    void detach() {
        std::lock_guard lock(state_->mutex);
        state_->current.reset();
    }

    bool isRunning() const {
        std::lock_guard lock(state_->mutex);
        return state_->current != nullptr;
    }

    // Callers inside run() now, waiting for a refresh.
    std::size_t waitingCallers() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiting;
    }

private:
    struct Flight {
        OneShot<T> result;
        std::stop_source stop;
    };
    struct State {
        mutable std::mutex mutex;
        std::shared_ptr<Flight> current;
        std::size_t waiting = 0;
    };

    template <typename F>
    static void runFlight(State& state, const std::shared_ptr<Flight>& flight, F& fn,
                          const std::stop_token& poolStop) {
        std::optional<T> value;
        std::exception_ptr error;
        {
            std::stop_callback followPool(poolStop, [&flight] { flight->stop.request_stop(); });
            try {
                value.emplace(fn(flight->stop.get_token()));
            } catch (...) {
                error = std::current_exception();
            }
        }
        finishFlight(state, flight, std::move(value), std::move(error));
    }

    // Clears the slot (if it still holds this flight) before publishing, so a caller arriving
    // from now on starts afresh instead of joining a finished flight.
    static void finishFlight(State& state, const std::shared_ptr<Flight>& flight,
                             std::optional<T> value, std::exception_ptr error) {
        {
            std::lock_guard lock(state.mutex);
            if (state.current == flight) {
                state.current.reset();
            }
        }
        if (error) {
            flight->result.setException(std::move(error));
        } else {
            flight->result.set(std::move(*value));
        }
    }

    ThreadPool& pool_;
    std::shared_ptr<State> state_;
};

}  // namespace dovra
