#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {

// How blocking work handed to the pool by a flow ended: it took (`value` holds its answer,
// std::monostate for work that answers nothing), the flow was cancelled, or it failed.
template <typename T>
struct PoolOutcome {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::optional<Value> value;
    bool cancelled = false;
    std::exception_ptr failure;

    bool took() const { return value.has_value(); }
    bool failed() const { return failure != nullptr; }
};

// co_await callInPool(pool, work, what): runs work(stop) on the pool from a flow. A
// cancellation of the flow comes back as `cancelled` (a closing model then leaves its state as it
// is); any other exception as `failure`, after one warning line "<what>: <failure>", which
// names the operation and the failure's kind only, never what the work carried. With `what`
// empty nothing is logged: for a failure the caller shows the user and logs its own way.
template <typename Work, typename R = std::invoke_result_t<Work&, std::stop_token>>
Task<PoolOutcome<R>> callInPool(std::shared_ptr<ThreadPool> pool, Work work, std::string what) {
    PoolOutcome<R> outcome;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await background(*pool, std::move(work));
            outcome.value.emplace();
        } else {
            R answer = co_await background(*pool, std::move(work));
            outcome.value.emplace(std::move(answer));
        }
    } catch (const CancellationError&) {
        outcome.cancelled = true;
    } catch (...) {
        outcome.failure = std::current_exception();
        if (!what.empty()) log::warn("{}: {}", what, log::currentFailure());
    }
    co_return outcome;
}

}  // namespace dovra
