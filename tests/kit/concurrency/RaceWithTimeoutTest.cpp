/*
 * Checks a blocking race between an operation and a timer on a fake clock. The caller gets the
 * operation's value or exception if it ends first, an empty result if the timer does, and a
 * CancellationError if its own stop comes. In the last two cases the operation is stopped through
 * its token and has ended before the race returns. Those tests therefore race on a separate thread
 * while the test thread moves the clock or requests the stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/RaceWithTimeout.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

class RaceWithTimeoutTest : public ::testing::Test {
protected:
    FakeClock clock;
    ThreadPool pool;
};

TEST_F(RaceWithTimeoutTest, OperationThatEndsFirstGivesItsValueAndDropsTheTimer) {
    EXPECT_EQ(raceWithTimeout(pool, clock, 2.0, [](std::stop_token) { return 7; }), 7);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    // An operation without a value still gives a result that tests as true when it ends in time.
    EXPECT_TRUE(raceWithTimeout(pool, clock, 2.0, [](std::stop_token) {}));
    EXPECT_THROW(raceWithTimeout(pool, clock, 2.0,
                                 [](std::stop_token) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
}

// The operation waits an hour of virtual time; the 2 s timer wins, and by the time the race
// returns the operation has seen its stop and ended.
TEST_F(RaceWithTimeoutTest, TimerThatEndsFirstCancelsAndJoinsTheOperation) {
    std::atomic<bool> operationEnded{false};
    std::atomic<bool> endedBeforeReturn{false};
    std::optional<int> result{-1};
    std::thread racer([&] {
        result = raceWithTimeout(pool, clock, 2.0, [&](std::stop_token stop) {
            // trySleepFor returns false when the stop cuts it short. The CancellationError thrown
            // then belongs to the losing side and must not reach the caller, who gets nullopt.
            const bool slept = clock.trySleepFor(1h, stop);
            operationEnded = true;
            if (!slept) {
                throw CancellationError();
            }
            return 1;
        });
        endedBeforeReturn = operationEnded.load();
    });
    ASSERT_TRUE(clock.waitForWaiters(2));  // the timer and the operation's sleep
    // Reaches the 2 s timer but not the hour's sleep, so the operation can end only through its
    // stop.
    clock.advance(2s);
    racer.join();
    EXPECT_EQ(result, std::nullopt);
    EXPECT_TRUE(endedBeforeReturn);
}

// The operation returns normally after its stop, so the CancellationError seen by the caller comes
// from the race itself. The clock does not move, so neither the 5 s timer nor the sleep can run
// out, and both must be gone at the end.
TEST_F(RaceWithTimeoutTest, CallersStopCancelsAndJoinsTheOperation) {
    std::stop_source stop;
    std::atomic<bool> operationEnded{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> endedBeforeThrow{false};
    std::thread racer([&] {
        try {
            raceWithTimeout(
                pool, clock, 5.0,
                [&](std::stop_token opStop) {
                    clock.trySleepFor(1h, opStop);
                    operationEnded = true;
                },
                stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
            endedBeforeThrow = operationEnded.load();
        }
    });
    ASSERT_TRUE(clock.waitForWaiters(2));
    stop.request_stop();
    racer.join();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(endedBeforeThrow);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace dovra
