#pragma once

#include <type_traits>
#include <utility>

#include "foundation/Join.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {

namespace detail {

template <typename F>
Task<std::invoke_result_t<F&>> runToEnd(ThreadPool* pool, F fn) {
    // Neither the pool's stop nor any flow's reaches the work: it always runs to its end.
    auto work = [fn = std::move(fn)](std::stop_token) mutable { return fn(); };
    co_return co_await background(*pool, std::move(work));
}

}  // namespace detail

// co_await backgroundToEnd(pool, fn): runs fn() on `pool` and resumes on main with its value or
// exception, like background, but a cancel of the awaiting flow neither skips fn nor cuts it
// short: a write that must not be lost (or left half done) runs in a flow of its own, and the
// awaiting flow sees its cancel only at its next check after it. fn takes everything by value.
template <typename F>
Task<std::invoke_result_t<std::decay_t<F>&>> backgroundToEnd(ThreadPool& pool, F fn) {
    MainQueue* queue = co_await currentMainQueue();
    SpawnedTask<std::invoke_result_t<std::decay_t<F>&>> running =
        spawnMain(*queue, detail::runToEnd(&pool, std::move(fn)));
    co_return co_await join(std::move(running));
}

}  // namespace dovra
