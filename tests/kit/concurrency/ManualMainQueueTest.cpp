/*
 * Checks a main queue that is pumped by hand: posted work, from this or another thread, runs
 * inside runUntilIdle or runUntil on the thread that calls them. runUntilIdle empties the queue
 * and returns how many items ran, while runUntil stops once its condition holds or its time is up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/ManualMainQueue.hpp"

namespace dovra {
namespace {

TEST(ManualMainQueue, RunUntilIdleRunsWorkPostedWhileRunning) {
    ManualMainQueue queue;
    std::vector<int> ran;
    queue.post([&] {
        ran.push_back(1);
        // Posted while item 1 runs, so it lines up behind item 2, and the same runUntilIdle call
        // still runs and counts it.
        queue.post([&] { ran.push_back(3); });
    });
    queue.post([&] { ran.push_back(2); });
    EXPECT_EQ(queue.runUntilIdle(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.runUntilIdle(), 0u);
}

TEST(ManualMainQueue, RunUntilStopsAsSoonAsTheConditionHolds) {
    ManualMainQueue queue;
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        queue.post([&] { ++count; });
    }
    // The condition is looked at between items: it holds after the second, so the third stays
    // queued.
    EXPECT_TRUE(queue.runUntil([&] { return count == 2; }));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(queue.pending(), 1u);
    EXPECT_FALSE(queue.runUntil([] { return false; }, std::chrono::milliseconds(0)));
    EXPECT_EQ(count, 3) << "queued work still runs while the condition fails";
}

TEST(ManualMainQueue, RunUntilWaitsForWorkFromOtherThreads) {
    ManualMainQueue queue;
    // Plain bools are enough, since the posted item writes them on the thread that runs the queue
    // and reads them.
    bool done = false;
    bool ranOnMain = false;
    std::thread worker([&] {
        EXPECT_FALSE(queue.isMainThread());
        queue.post([&] {
            ranOnMain = queue.isMainThread();
            done = true;
        });
    });
    EXPECT_TRUE(queue.runUntil([&] { return done; }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(ManualMainQueue, TheRunningThreadBecomesMain) {
    ManualMainQueue queue;
    EXPECT_TRUE(queue.isMainThread());
    bool mainInside = false;
    std::thread other([&] {
        queue.post([&] { mainInside = queue.isMainThread(); });
        queue.runUntilIdle();
    });
    other.join();
    EXPECT_TRUE(mainInside);
    // The role stays with the last thread that ran the queue and does not return to the one that
    // built it.
    EXPECT_FALSE(queue.isMainThread());
}

// The last item another thread posts runs, and the queue is destroyed, while that thread may
// still be inside post: nothing post does may outlive its lock.
TEST(ManualMainQueue, MayBeDestroyedOnceTheLastPostedItemHasRun) {
    // The overlap depends on timing, so it is tried many times.
    for (int round = 0; round < 200; ++round) {
        auto queue = std::make_unique<ManualMainQueue>();
        std::atomic<bool> ran{false};
        std::thread poster([target = queue.get(), &ran] { target->post([&ran] { ran = true; }); });
        ASSERT_TRUE(queue->runUntil([&] { return ran.load(); }));
        queue.reset();
        poster.join();
    }
}

}  // namespace
}  // namespace dovra
