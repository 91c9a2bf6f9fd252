#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "foundation/MainQueue.hpp"

namespace dovra {

// A main queue that tests drive by hand. The thread that constructs it, or that last called a
// run function, counts as the main thread. Work still queued when it is destroyed is dropped
// unrun, so a test drains it (runUntilIdle) before the end.
class ManualMainQueue final : public MainQueue {
public:
    ManualMainQueue();
    ~ManualMainQueue() override;
    ManualMainQueue(const ManualMainQueue&) = delete;
    ManualMainQueue& operator=(const ManualMainQueue&) = delete;

    void post(std::function<void()> work) override;
    bool isMainThread() const override;

    // Runs queued work, including work posted meanwhile, until the queue is empty. Work that
    // other threads post later is not waited for. Answers how many items ran.
    std::size_t runUntilIdle();

    // Runs work as it arrives, checking `condition` before each item and after it, until the
    // condition holds (true) or `limit` of real time passes without it (false). Waiting for
    // other threads' posts uses a condition variable, never a sleep.
    bool runUntil(const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Items waiting to run.
    std::size_t pending() const;

private:
    void claimMainThread();

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> items_;
    std::atomic<std::thread::id> mainThread_;
};

}  // namespace dovra
