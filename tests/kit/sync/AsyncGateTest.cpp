/*
 * Runs threads against one gate to check that waiters are served in arrival order, that a release
 * hands the gate over, and that a stopped waiter leaves the queue. Threads may start in any order,
 * so a test polls the waiter count after starting one and goes on once it has queued. The runs
 * note their turns in one shared list, which a test reads after joining them.
 */
#include "sync/AsyncGate.hpp"

#include "foundation/CancellationError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

// The count must match exactly and there is no timeout, so a count that is never reached hangs the
// test.
void waitForWaiters(const AsyncGate& gate, std::size_t count) {
    while (gate.waiterCount() != count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class AsyncGateTest : public ::testing::Test {
protected:
    AsyncGate gate_;
    std::mutex lock_;
    std::vector<std::string> order_;

    // A run that waits for the gate, notes its turn, and releases.
    std::thread run(std::string name, std::stop_token stop = {}) {
        return std::thread([this, name = std::move(name), stop] {
            try {
                // The pass is declared before the guard, so the name is noted while the gate is
                // held, and the guard unlocks before the pass releases. The list therefore follows
                // the order of the gate.
                AsyncGate::Pass pass = gate_.acquire(stop);
                std::lock_guard guard(lock_);
                order_.push_back(name);
            } catch (const CancellationError&) {
                std::lock_guard guard(lock_);
                order_.push_back(name + " cancelled");
            }
        });
    }
};

TEST_F(AsyncGateTest, WaitersTakeTheGateInArrivalOrder) {
    std::optional<AsyncGate::Pass> held = gate_.acquire();
    std::thread first = run("first");
    waitForWaiters(gate_, 1);
    std::thread second = run("second");
    waitForWaiters(gate_, 2);
    held.reset();
    first.join();
    second.join();
    EXPECT_EQ(order_, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(gate_.isHeld());
}

TEST_F(AsyncGateTest, ReleasePassesTheGateOnWithoutFreeingIt) {
    AsyncGate::Pass held = gate_.acquire();
    std::stop_source finish;
    std::thread waiter([&] {
        // The pass lives as long as the loop, so the gate stays held until the test has seen the
        // newcomer queue.
        AsyncGate::Pass pass = gate_.acquire();
        while (!finish.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    waitForWaiters(gate_, 1);
    held.reset();
    // Handed straight to the waiter: the gate never became free, so a newcomer queues.
    EXPECT_TRUE(gate_.isHeld());
    std::thread newcomer = run("newcomer");
    waitForWaiters(gate_, 1);
    finish.request_stop();
    waiter.join();
    newcomer.join();
    EXPECT_EQ(order_, std::vector<std::string>{"newcomer"});

    held.reset();  // releasing again, with the gate free, leaves it free
    EXPECT_FALSE(gate_.isHeld());
    AsyncGate::Pass again = gate_.acquire();
    EXPECT_TRUE(gate_.isHeld());
}

TEST_F(AsyncGateTest, AStoppedWaiterLeavesTheLineAndTheOthersKeepTheirTurn) {
    AsyncGate::Pass held = gate_.acquire();
    std::stop_source stop;
    std::thread cancelled = run("first", stop.get_token());
    waitForWaiters(gate_, 1);
    std::thread second = run("second");
    waitForWaiters(gate_, 2);
    stop.request_stop();
    cancelled.join();
    EXPECT_EQ(gate_.waiterCount(), 1u);
    held.reset();
    second.join();
    EXPECT_EQ(order_, (std::vector<std::string>{"first cancelled", "second"}));

    std::stop_source already;
    already.request_stop();
    // The gate is free here, yet a token that is already stopped makes acquire throw, and the gate
    // stays free.
    EXPECT_THROW((void)gate_.acquire(already.get_token()), CancellationError);
    EXPECT_FALSE(gate_.isHeld());
}

}  // namespace
}  // namespace dovra
