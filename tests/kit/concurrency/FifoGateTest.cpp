/*
 * Drives one gate from blocking threads and from coroutine flows on a hand-run main queue, and
 * checks that waiters get in by order of arrival. Each test takes the gate with tryAcquire first,
 * so later arrivals have to queue, and waits until waiterCount shows them in line. Resetting the
 * held pass then starts the hand-offs, and a waiter gives the gate up when its own pass is
 * destroyed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Eventually.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/FifoGate.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/Task.hpp"

namespace dovra {
namespace {

// Each waiter records its turn, then holds the gate until the test lets it go, so every
// hand-off can be checked while the next waiter has not even woken.
TEST(FifoGate, HandsOffToWaitersInArrivalOrderWithoutBarging) {
    FifoGate gate;
    auto held = gate.tryAcquire();
    ASSERT_TRUE(held.has_value());

    constexpr int kWaiters = 4;
    std::mutex orderMutex;
    std::vector<int> order;
    // The lambda's copies share state with these elements, so letGo[i].set on the test thread ends
    // go.get() in waiter i.
    std::vector<OneShot<bool>> letGo(kWaiters);
    std::vector<OneShot<bool>> holding(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i, go = letGo[i], has = holding[i]] {
            FifoGate::Pass pass = gate.acquire();
            {
                std::lock_guard lock(orderMutex);
                order.push_back(i);
            }
            has.set(true);
            go.get();
        });
        // Waiting for the count before starting the next thread fixes the arrival order; otherwise
        // the threads could join the line in another order than 0, 1, 2, 3.
        ASSERT_TRUE(test::eventually([&] { return gate.waiterCount() == std::size_t(i) + 1; }));
    }

    held.reset();
    for (int i = 0; i < kWaiters; ++i) {
        // Handed over directly: a newcomer finds the gate taken even before the waiter wakes.
        EXPECT_FALSE(gate.tryAcquire().has_value()) << i;
        // Waiter i has recorded its turn once this returns. After letGo the gate is still with i
        // or already with i + 1, so the next round's tryAcquire fails either way.
        holding[i].get();
        letGo[i].set(true);
    }
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(gate.isHeld());
    EXPECT_TRUE(gate.tryAcquire().has_value());
}

TEST(FifoGate, StoppedWaiterLeavesTheLine) {
    FifoGate gate;
    auto held = gate.tryAcquire();
    std::stop_source stop;
    OneShot<bool> cancelled;
    std::thread waiter([&] {
        try {
            auto pass = gate.acquire(stop.get_token());
            cancelled.set(false);
        } catch (const CancellationError&) {
            cancelled.set(true);
        }
    });
    ASSERT_TRUE(test::eventually([&] { return gate.waiterCount() == 1; }));
    stop.request_stop();
    waiter.join();
    // Fails both for an empty result and for the false that is set when acquire returns a pass.
    EXPECT_EQ(cancelled.tryGet(), true);
    EXPECT_EQ(gate.waiterCount(), 0u);
    held.reset();
    EXPECT_FALSE(gate.isHeld());
}

// `order` is shared because the flow keeps its own copy, while `gate` is a bare pointer that has
// to outlive the flow.
Task<void> enterAndRecord(FifoGate* gate, std::shared_ptr<std::vector<int>> order, int id) {
    FifoGate::Pass pass = co_await gate->enter();
    order->push_back(id);
}

TEST(FifoGate, FlowsEnterInOrderAndACancelledOneLeavesTheLine) {
    ManualMainQueue queue;
    FifoGate gate;
    auto order = std::make_shared<std::vector<int>>();
    auto held = gate.tryAcquire();
    auto first = spawnMain(queue, enterAndRecord(&gate, order, 1));
    auto second = spawnMain(queue, enterAndRecord(&gate, order, 2));
    auto third = spawnMain(queue, enterAndRecord(&gate, order, 3));
    queue.runUntilIdle();
    EXPECT_EQ(gate.waiterCount(), 3u);
    // `held` is still in place, so the count drops from 3 to 2 only through this cancel, and the
    // later hand-off has to go from 1 straight to 3.
    second.cancel();
    queue.runUntilIdle();
    ASSERT_TRUE(second.isDone());
    EXPECT_THROW(second.result(), CancellationError);
    EXPECT_EQ(gate.waiterCount(), 2u);
    held.reset();
    queue.runUntilIdle();
    EXPECT_TRUE(first.isDone());
    EXPECT_TRUE(third.isDone());
    EXPECT_EQ(*order, (std::vector<int>{1, 3}));
    EXPECT_FALSE(gate.isHeld());
}

}  // namespace
}  // namespace dovra
