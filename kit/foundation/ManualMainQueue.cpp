#include "foundation/ManualMainQueue.hpp"

#include <utility>

namespace dovra {

ManualMainQueue::ManualMainQueue() : mainThread_(std::this_thread::get_id()) {}

ManualMainQueue::~ManualMainQueue() {
    // Dropped items may own state whose destructors post; take them out first.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(items_);
    }
}

void ManualMainQueue::post(std::function<void()> work) {
    // Notified under the lock: the item may be the last one, run and followed by the queue's
    // destruction before a notify made after unlocking would reach the condition variable.
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(work));
    posted_.notify_all();
}

bool ManualMainQueue::isMainThread() const {
    return mainThread_.load() == std::this_thread::get_id();
}

void ManualMainQueue::claimMainThread() { mainThread_.store(std::this_thread::get_id()); }

std::size_t ManualMainQueue::runUntilIdle() {
    claimMainThread();
    std::size_t count = 0;
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                return count;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        item();
        ++count;
    }
}

bool ManualMainQueue::runUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit) {
    claimMainThread();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) {
            return true;
        }
        std::function<void()> item;
        {
            std::unique_lock lock(mutex_);
            if (!posted_.wait_until(lock, deadline, [this] { return !items_.empty(); })) {
                lock.unlock();
                return condition();
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        item();
    }
}

std::size_t ManualMainQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace dovra
