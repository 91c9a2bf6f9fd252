#pragma once

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/ThreadPool.hpp"

namespace dovra {

// Pool tasks that belong together: destroying the scope requests stop of all of them and
// waits until they have ended. Destroy it on the main thread only when its tasks end promptly
// on stop and never wait for the main thread (callOnMain gives up on stop, so it is safe).
class TaskScope {
public:
    explicit TaskScope(ThreadPool& pool) : pool_(pool) {}
    ~TaskScope() {
        cancelAll();
        joinAll();
    }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    template <typename F>
    TaskHandle spawn(F&& work) {
        TaskHandle handle = pool_.spawn(std::forward<F>(work));
        std::lock_guard lock(mutex_);
        std::erase_if(tasks_, [](const TaskHandle& task) { return task.isDone(); });
        tasks_.push_back(handle);
        return handle;
    }

    void cancelAll() {
        for (const TaskHandle& task : snapshot()) {
            task.cancel();
        }
    }

    void joinAll() {
        for (const TaskHandle& task : snapshot()) {
            task.join();
        }
    }

private:
    std::vector<TaskHandle> snapshot() {
        std::lock_guard lock(mutex_);
        return tasks_;
    }

    ThreadPool& pool_;
    std::mutex mutex_;
    std::vector<TaskHandle> tasks_;
};

}  // namespace dovra
