#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {

namespace detail {

template <typename R>
struct RaceOutcome {
    using type = std::optional<R>;
};
template <>
struct RaceOutcome<void> {
    using type = bool;
};

}  // namespace detail

// Runs `op(stop)` on `pool` against a timer of `seconds` on `clock`, blocking the calling
// (background) thread. Whichever ends first wins; the loser is cancelled and joined before
// this returns. Result: the operation's value when it won, nothing when the time ran out (for
// a void operation: true / false). An exception of an operation that won is rethrown; what a
// losing operation does after its cancellation is dropped. Stop on `stop` cancels and joins
// the operation, then throws CancellationError.
template <typename Op>
auto raceWithTimeout(ThreadPool& pool, const Clock& clock, double seconds, Op op,
                     std::stop_token stop = {}) ->
    typename detail::RaceOutcome<std::invoke_result_t<Op&, std::stop_token>>::type {
    using R = std::invoke_result_t<Op&, std::stop_token>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    checkCancelled(stop);

    struct Shared {
        OneShot<bool> operationWon;  // first write: true from the operation, false from the timer
        std::optional<Slot> value;
        std::exception_ptr error;
    };
    auto shared = std::make_shared<Shared>();
    TaskHandle operation = pool.spawn([shared, op = std::move(op)](std::stop_token opStop) mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                op(opStop);
                shared->value.emplace(true);
            } else {
                shared->value.emplace(op(opStop));
            }
        } catch (...) {
            shared->error = std::current_exception();
        }
        shared->operationWon.set(true);
    });
    TimerHandle timer = clock.schedule(durationFromSeconds(seconds),
                                       [won = shared->operationWon] { won.set(false); });

    bool opFirst = false;
    try {
        opFirst = shared->operationWon.get(stop);
    } catch (const CancellationError&) {
        timer.cancel();
        operation.cancel();
        operation.join();
        throw;
    }
    timer.cancel();
    if (!opFirst) {
        operation.cancel();
    }
    operation.join();
    if (!opFirst) {
        return {};
    }
    if (shared->error) {
        std::rethrow_exception(shared->error);
    }
    if constexpr (std::is_void_v<R>) {
        return true;
    } else {
        return std::move(shared->value);
    }
}

}  // namespace dovra
