/*
 * Checks a race between an operation and a time limit, run in virtual time. An operation that ends
 * in time gives the caller its answer; otherwise the caller gets nothing at the limit, and a value
 * that comes later goes to a discard callback. The tests alternate clock advances with
 * runUntilIdle, because a flow woken by a timer goes on only when the queue is run. The losing
 * operation still runs to its end, so the clock is finally moved far past every delay used.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/FakeClock.hpp"
#include "foundation/FirstWithin.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/Task.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using Discarded = std::shared_ptr<std::vector<int>>;

Task<std::optional<int>> produce(std::shared_ptr<FakeClock> clock, std::optional<double> delay,
                                 std::optional<int> value) {
    if (delay) {
        // Ignore keeps the sleep going through a cancellation, so a cancelled flow still reaches
        // its co_return and gives its value.
        co_await sleepFor(*clock, durationFromSeconds(*delay), OnCancel::Ignore);
    }
    co_return value;
}

// The raced operation: gives `value` after `delay` seconds of virtual time (at once without
// a delay, before any suspension).
struct Operation {
    std::shared_ptr<FakeClock> clock;
    std::optional<double> delay;
    std::optional<int> value;
    // The members are passed by value into the flow, which therefore does not depend on this
    // object staying alive.
    Task<std::optional<int>> operator()() const { return produce(clock, delay, value); }
};

// Takes a plain int, so an operation that ends with nothing has nothing to hand over. The vector
// is shared with the test, which reads it after the race is over.
struct Discard {
    Discarded into;
    void operator()(int value) const { into->push_back(value); }
};

class FirstWithinTest : public ::testing::Test {
protected:
    SpawnedTask<std::optional<int>> start(double limit, std::optional<double> delay,
                                          std::optional<int> value, Discarded discarded) {
        return spawnMain(queue, firstWithin(clock, limit, Operation{clock, delay, value},
                                            Discard{std::move(discarded)}));
    }

    // Lets every loser run to its end, so no flow is left behind.
    void TearDown() override {
        clock->advance(1h);
        queue.runUntilIdle();
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

struct RaceCase {
    std::string name;
    double limit;
    std::optional<double> delay;  // none: the operation answers before suspending
    std::optional<int> value;
    Clock::Duration decidedAfter;  // virtual time by which the caller has its answer
    std::optional<int> expected;
    std::vector<int> discarded;  // after everything has run out
};

TEST_F(FirstWithinTest, AnswersWhicheverSideTakesTheFlagFirst) {
    const std::vector<RaceCase> cases{
        {"fast value", 0.8, std::nullopt, 7, 0s, 7, {}},
        {"fast nothing", 0.8, std::nullopt, std::nullopt, 0s, std::nullopt, {}},
        {"value before the limit", 0.8, 0.5, 7, 500ms, 7, {}},
        {"nothing before the limit", 3.0, 1.0, std::nullopt, 1s, std::nullopt, {}},
        {"slow value goes to discard", 0.8, 2.0, 7, 800ms, std::nullopt, {7}},
        {"slow nothing discards nothing", 0.8, 2.0, std::nullopt, 800ms, std::nullopt, {}},
        {"limit 0, answer before suspending", 0.0, std::nullopt, 7, 0s, 7, {}},
        {"limit 0, operation suspends", 0.0, 0.1, 7, 0s, std::nullopt, {7}},
    };
    // The cases share one clock that only moves forward, so each case's times count from where the
    // one before it stopped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto discarded = std::make_shared<std::vector<int>>();
        auto task = start(c.limit, c.delay, c.value, discarded);
        queue.runUntilIdle();
        // Pins the moment of the answer to the nanosecond: for 500ms the clock goes to 499,999,999
        // ns, where the task must still be open, and the last 1ns must finish it. With 0s there is
        // no earlier moment to look at, so this step is left out.
        if (c.decidedAfter > 0s) {
            clock->advance(c.decidedAfter - 1ns);
            queue.runUntilIdle();
            EXPECT_FALSE(task.isDone());
        }
        clock->advance(c.decidedAfter > 0s ? 1ns : 0s);
        queue.runUntilIdle();
        ASSERT_TRUE(task.isDone());
        EXPECT_EQ(task.result(), c.expected);
        // Lets the slower side finish. With limit 0.8 and delay 2.0 the caller has had its nothing
        // for 1.2 s when the 7 arrives and lands in `discarded`. It also leaves no timer behind
        // for the next case.
        clock->advance(1h);
        queue.runUntilIdle();
        EXPECT_EQ(*discarded, c.discarded);
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
}

// Both operations take 0.5 s, but only b's limit of 0.3 s runs out first. At 300 ms b answers
// nothing while a stays open; at 500 ms a returns its 1 and b's late 2 goes to b's own discard
// list.
TEST_F(FirstWithinTest, TwoCallsAtOnceAreIndependent) {
    auto discardedA = std::make_shared<std::vector<int>>();
    auto discardedB = std::make_shared<std::vector<int>>();
    auto a = start(1.0, 0.5, 1, discardedA);
    auto b = start(0.3, 0.5, 2, discardedB);
    queue.runUntilIdle();
    clock->advance(300ms);
    queue.runUntilIdle();
    ASSERT_TRUE(b.isDone());
    EXPECT_EQ(b.result(), std::nullopt);
    EXPECT_FALSE(a.isDone());
    clock->advance(200ms);
    queue.runUntilIdle();
    ASSERT_TRUE(a.isDone());
    EXPECT_EQ(a.result(), 1);
    EXPECT_TRUE(discardedA->empty());
    EXPECT_EQ(*discardedB, (std::vector<int>{2}));
}

// The caller is cancelled at 0 s, yet the task stays open and still returns the 5 that arrives at
// 1 s, inside the limit of 3 s.
TEST_F(FirstWithinTest, CallersCancellationIsIgnored) {
    auto discarded = std::make_shared<std::vector<int>>();
    auto task = start(3.0, 1.0, 5, discarded);
    queue.runUntilIdle();
    task.cancel();
    queue.runUntilIdle();
    EXPECT_FALSE(task.isDone());
    clock->advance(1s);
    queue.runUntilIdle();
    ASSERT_TRUE(task.isDone());
    EXPECT_EQ(task.result(), 5);
}

TEST(FirstWithinLimit, SecondsBecomeTruncatedNanoseconds) {
    EXPECT_EQ(detail::limitNanoseconds(0.8), 800'000'000u);
    EXPECT_EQ(detail::limitNanoseconds(3.0), 3'000'000'000u);
    // 1.9 ns is cut to 1; rounding to the nearest would give 2.
    EXPECT_EQ(detail::limitNanoseconds(1.9e-9), 1u);
    EXPECT_EQ(detail::limitNanoseconds(0.0), 0u);
}

}  // namespace
}  // namespace dovra
