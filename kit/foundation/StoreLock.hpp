#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace dovra {

// The lock of a store whose readers must not wait for its disk. Locking it (std::lock_guard,
// std::unique_lock) takes the state lock alone: what readers hold while they look. A writer
// holds a Writing for its whole change: its turn first, so writes land one at a time in the
// order they took their turns and each starts from what the one before it published, then the
// state. While its bytes go to disk (outsideState), the writer lets go of the state only;
// readers meanwhile see the state as the last acknowledged write left it.
class StoreLock {
public:
    StoreLock() = default;
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void lock() { state_.lock(); }
    bool try_lock() { return state_.try_lock(); }
    void unlock() { state_.unlock(); }

    // A writer's hold: the turn, then the state; both let go when it ends.
    class Writing {
    public:
        explicit Writing(StoreLock& lock) : lock_(lock), turn_(lock.turn_), state_(lock.state_) {
            lock_.writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        // Only when no other writer has the turn (owns() tells): for a write that may be left
        // to a later call, such as mending what a read found.
        Writing(StoreLock& lock, std::try_to_lock_t)
            : lock_(lock), turn_(lock.turn_, std::try_to_lock) {
            if (!turn_.owns_lock()) return;
            state_ = std::unique_lock(lock.state_);
            lock_.writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        ~Writing() {
            if (turn_.owns_lock())
                lock_.writer_.store(std::thread::id(), std::memory_order_relaxed);
        }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

        bool owns() const { return turn_.owns_lock(); }

    private:
        friend class StoreLock;
        StoreLock& lock_;
        std::unique_lock<std::mutex> turn_;
        std::unique_lock<std::mutex> state_;
    };

    // For the writer holding its turn and the state: runs `io` (the file's write and flush)
    // with the state let go, and takes the state again after, also when `io` throws. The
    // store's state must be whole when this is called and not changed by `io`; what the write
    // publishes is set after it. Throws std::logic_error on a thread without the turn, whose
    // write could otherwise land out of order.
    template <class IO>
    decltype(auto) outsideState(IO&& io) {
        if (writer_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
            throw std::logic_error("a store's file written without the writer's turn");
        }
        struct Retake {
            std::mutex& state;
            ~Retake() { state.lock(); }
        } retake{state_};
        state_.unlock();
        return std::forward<IO>(io)();
    }

private:
    std::mutex turn_;
    std::mutex state_;
    std::atomic<std::thread::id> writer_{};
};

}  // namespace dovra
