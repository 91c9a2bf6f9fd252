#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/RunningFlows.hpp"
#include "foundation/Task.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// A flow that waits on the fake clock, so a test decides when it ends.
Task<void> waitOn(std::shared_ptr<FakeClock> clock, Clock::Duration wait) {
    co_await sleepFor(*clock, wait, OnCancel::Throw);
}

class RunningFlowsTest : public ::testing::Test {
protected:
    void TearDown() override {
        flows.cancelAll();
        queue.runUntilIdle();
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    RunningFlows flows;
};

TEST_F(RunningFlowsTest, BusyFromTheStartUntilTheLastFlowEnds) {
    EXPECT_FALSE(flows.isBusy());
    flows.start(queue, waitOn(clock, 1s));
    // Busy before the queue has even begun the flow: a second press in the same turn is refused.
    EXPECT_TRUE(flows.isBusy());
    flows.start(queue, waitOn(clock, 2s));
    queue.runUntilIdle();

    clock->advance(1s);
    queue.runUntilIdle();
    EXPECT_TRUE(flows.isBusy());
    clock->advance(1s);
    queue.runUntilIdle();
    EXPECT_FALSE(flows.isBusy());
}

TEST_F(RunningFlowsTest, CancelAllStopsEveryFlowAndStaysBusyUntilTheyHaveEnded) {
    SpawnedTask<void> first = flows.start(queue, waitOn(clock, 1h));
    SpawnedTask<void> second = flows.start(queue, waitOn(clock, 1h));
    queue.runUntilIdle();

    flows.cancelAll();
    // The stop takes effect on the main queue: until then the flows still count.
    EXPECT_TRUE(flows.isBusy());
    ASSERT_TRUE(queue.runUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_FALSE(flows.isBusy());
    EXPECT_NE(first.error(), nullptr);
    EXPECT_NE(second.error(), nullptr);
}

TEST_F(RunningFlowsTest, CancelAndForgetIsIdleAtOnceWhileTheStoppedFlowWindsDown) {
    SpawnedTask<void> given = flows.start(queue, waitOn(clock, 1h));
    queue.runUntilIdle();

    flows.cancelAndForget();
    EXPECT_FALSE(flows.isBusy());
    EXPECT_TRUE(given.isCancelled());
    ASSERT_TRUE(queue.runUntil([&] { return given.isDone(); }));
}

TEST_F(RunningFlowsTest, FinishedFlowsAreDroppedWhenTheNextStarts) {
    for (int i = 0; i < 5; ++i) {
        flows.start(queue, waitOn(clock, 1s));
        queue.runUntilIdle();
        clock->advance(1s);
        queue.runUntilIdle();
    }
    EXPECT_EQ(flows.size(), 1u);
    flows.start(queue, waitOn(clock, 1s));
    EXPECT_EQ(flows.size(), 1u);
}

}  // namespace
}  // namespace dovra
