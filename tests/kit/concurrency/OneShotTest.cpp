/*
 * Checks a result that can be written once and read by several threads, and a flag that one taker
 * can win. Copies of a OneShot share their state, so a writer thread can hold its own copy. The
 * first set or setException decides what later reads give, and reading does not use the result up.
 * A blocking read ends with a result, a stop or a virtual deadline, while onReady posts a callback
 * to a queue instead of blocking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/OnceFlag.hpp"
#include "foundation/OneShot.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

struct WriteCase {
    const char* name;
    std::vector<int> writes;  // a value, or -1 for an error
    int expected;             // the value read, or -1 for the error rethrown
    std::vector<bool> wins;
};

TEST(OneShot, FirstWriteWins) {
    const std::vector<WriteCase> cases{
        {"two values", {1, 2}, 1, {true, false}},
        {"value then error", {3, -1}, 3, {true, false}},
        {"error then value", {-1, 4}, -1, {true, false}},
        {"three values", {5, 6, 7}, 5, {true, false, false}},
    };
    for (const auto& c : cases) {
        OneShot<int> shot;
        std::vector<bool> wins;
        // For {-1, 4} setException returns true and set(4) returns false, so wins is {true, false}
        // and both reads below rethrow the error.
        for (int w : c.writes) {
            wins.push_back(w < 0
                               ? shot.setException(std::make_exception_ptr(std::runtime_error("x")))
                               : shot.set(w));
        }
        EXPECT_EQ(wins, c.wins) << c.name;
        if (c.expected < 0) {
            EXPECT_THROW(shot.get(), std::runtime_error) << c.name;
            EXPECT_THROW(shot.tryGet(), std::runtime_error) << c.name;
        } else {
            EXPECT_EQ(shot.get(), c.expected) << c.name;
            EXPECT_EQ(shot.tryGet(), c.expected) << c.name;
        }
    }
}

TEST(OneShot, GetWaitsForAnotherThreadAndStopEndsTheWait) {
    OneShot<std::string> shot;
    std::thread writer([shot] { shot.set("hello"); });
    EXPECT_EQ(shot.get(), "hello");
    writer.join();

    OneShot<int> never;
    std::stop_source stop;
    bool cancelled = false;
    std::thread waiter([&] {
        try {
            never.get(stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // The stop may come before or after the waiter has entered get; either way the wait has to end
    // in CancellationError.
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(never.isReady());
}

TEST(OneShot, GetUntilEndsAtTheVirtualDeadline) {
    FakeClock clock;
    OneShot<int> shot;
    // Starts at -1 so that the nullopt at the end must have come from getUntil.
    std::optional<int> got{-1};
    std::thread waiter([&] { got = shot.getUntil(clock, clock.now() + 5s); });
    // The deadline is computed on the waiter's thread. Advancing before its timer exists could put
    // the deadline later than 5 s from the start, and the join would hang.
    ASSERT_TRUE(clock.waitForWaiters(1));
    // Four seconds leave the timer pending; the fifth reaches the deadline.
    clock.advance(4s);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.advance(1s);
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(OneShot, GetUntilAnswersAValueBeforeTheDeadlineAndDropsItsTimer) {
    FakeClock clock;
    OneShot<int> shot;
    std::optional<int> got;
    std::thread waiter([&] { got = shot.getUntil(clock, clock.now() + 5s); });
    // Makes sure the value arrives while getUntil is blocked with a timer set, so the zero timers
    // below show that it removed the timer on its way out.
    ASSERT_TRUE(clock.waitForWaiters(1));
    shot.set(8);
    waiter.join();
    EXPECT_EQ(got, 8);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(shot.getUntil(clock, clock.now()), 8) << "ready wins over a past deadline";
    OneShot<int> empty;
    EXPECT_EQ(empty.getUntil(clock, clock.now() - 1s), std::nullopt);
}

TEST(OneShot, OnReadyPostsToTheMainQueue) {
    ManualMainQueue queue;
    OneShot<int> shot;
    std::vector<int> seen;
    // Registered before there is a value, so nothing is queued until the write. The later onReady
    // finds the value already there and posts as well, which gives 3 and then 0.
    shot.onReady(queue, [&seen, shot] { seen.push_back(*shot.tryGet()); });
    EXPECT_EQ(queue.pending(), 0u);
    std::thread writer([shot] { shot.set(3); });
    writer.join();
    EXPECT_TRUE(seen.empty()) << "never runs inline on the writer";
    queue.runUntilIdle();
    shot.onReady(queue, [&seen] { seen.push_back(0); });
    queue.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<int>{3, 0}));
}

TEST(OnceFlag, ExactlyOneOfManyRacingTakersWins) {
    // Repeated because one round may not make the takers overlap.
    for (int round = 0; round < 20; ++round) {
        OnceFlag flag;
        std::atomic<int> winners{0};
        std::vector<std::thread> takers;
        for (int i = 0; i < 6; ++i) {
            takers.emplace_back([&] { winners += flag.take() ? 1 : 0; });
        }
        for (auto& t : takers) {
            t.join();
        }
        EXPECT_EQ(winners.load(), 1);
        EXPECT_TRUE(flag.isTaken());
        EXPECT_FALSE(flag.take());
    }
}

}  // namespace
}  // namespace dovra
