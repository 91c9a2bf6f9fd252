#pragma once

#include <cassert>
#include <coroutine>
#include <utility>

#include "foundation/Task.hpp"

namespace dovra {

namespace detail {

// Waits, inside a Task, for another flow started by spawnMain. The awaiting flow's own
// cancellation is not watched: only the joined flow's end resumes it, on the main thread.
template <typename T>
class JoinAwaiter {
public:
    explicit JoinAwaiter(SpawnedTask<T> task) : task_(std::move(task)) {
        assert(static_cast<bool>(task_));
    }

    // Main thread: a flow ends on main, so one found done has its outcome recorded.
    bool await_ready() const noexcept { return task_.isDone(); }

    template <typename P>
    void await_suspend(std::coroutine_handle<P> handle) {
        (void)flowOf(handle);  // only a Task may join
        std::coroutine_handle<> resume = handle;
        task_.onDone([resume] { resume.resume(); });
    }

    T await_resume() { return task_.result(); }

private:
    SpawnedTask<T> task_;
};

}  // namespace detail

// co_await join(task): the value of a flow started by spawnMain, once that flow has ended, or
// its exception rethrown (CancellationError when it ended by its own cancellation). Resumes on
// main, at once when the flow has already ended. Cancelling the awaiting flow neither ends the
// wait nor reaches the joined flow; cancel that one through its own handle.
template <typename T>
detail::JoinAwaiter<T> join(SpawnedTask<T> task) {
    return detail::JoinAwaiter<T>(std::move(task));
}

}  // namespace dovra
