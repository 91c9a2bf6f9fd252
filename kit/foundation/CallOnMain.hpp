#pragma once

#include <atomic>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/CancellationError.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/OneShot.hpp"

namespace dovra {

// Runs `fn` on the main thread for a background thread and returns its value (or rethrows its
// exception). Called on the main thread itself it runs `fn` at once.
//
// The wait ends with CancellationError as soon as stop is requested on `stop`; `fn` then does
// not run if it has not started. This is what keeps it from deadlocking when the main thread
// is busy waiting for something else: whoever makes the main thread wait for this thread
// (a TaskScope, a pool shutdown) requests stop first, which releases this wait. With an
// empty token the wait cannot be released, so pass one whenever main might wait for the caller.
template <typename F>
auto callOnMain(MainQueue& queue, F fn, std::stop_token stop) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (queue.isMainThread()) {
        return fn();
    }
    checkCancelled(stop);
    using Slot = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
    OneShot<Slot> answer;
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    auto work = std::make_shared<F>(std::move(fn));
    queue.post([answer, abandoned, work] {
        if (abandoned->load()) {
            return;
        }
        try {
            if constexpr (std::is_void_v<Result>) {
                (*work)();
                answer.set(std::monostate{});
            } else {
                answer.set((*work)());
            }
        } catch (...) {
            answer.setException(std::current_exception());
        }
    });
    try {
        if constexpr (std::is_void_v<Result>) {
            answer.get(stop);
        } else {
            return answer.get(stop);
        }
    } catch (const CancellationError&) {
        if (stop.stop_requested()) {
            abandoned->store(true);
        }
        throw;
    }
}

}  // namespace dovra
