#pragma once

#include <chrono>
#include <thread>

namespace dovra::test {

// Waits until `condition` holds, giving up after a generous real-time limit. For states that
// offer nothing to wait on (counts of blocked threads); it yields instead of sleeping.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace dovra::test
