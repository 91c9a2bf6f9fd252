#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "foundation/TaskHandle.hpp"
#include "foundation/UniqueFunction.hpp"

namespace dovra {

// Threads for blocking work. It grows: a task that finds every thread busy gets a new one, so
// blocking tasks never wait for each other to free a thread. A thread idle for
// `idleTimeout` ends.
class ThreadPool {
public:
    // Starts a thread that runs `body`, or throws when no thread can be started (the system's
    // limit of threads or processes). Tests hand in one that fails.
    using ThreadStarter = std::function<void(std::function<void()> body)>;

    // An empty starter starts detached std::threads.
    explicit ThreadPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(10),
                        ThreadStarter startThread = {});
    // Requests stop of every task, lets queued tasks run with stop already requested, and waits
    // until all threads have ended (except when called on one of its own threads).
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs `work(stop)` on a pool thread. An exception it throws is kept in the handle. When
    // a thread it needs cannot be started, throws that error and `work` never runs.
    template <typename F>
    TaskHandle spawn(F&& work) {
        static_assert(std::is_invocable_v<std::decay_t<F>&, std::stop_token>,
                      "pool work takes a std::stop_token");
        auto task = std::make_shared<detail::PoolTaskState>();
        submit(task, UniqueFunction([task, fn = std::forward<F>(work)]() mutable {
                   fn(task->stop.get_token());
               }));
        return TaskHandle(std::move(task));
    }

    // Threads alive now, busy or idle.
    std::size_t threadCount() const;

    struct State;

private:
    void submit(std::shared_ptr<detail::PoolTaskState> task, UniqueFunction run);

    std::shared_ptr<State> state_;
};

}  // namespace dovra
