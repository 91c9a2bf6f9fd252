#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/SystemClock.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

struct Fired {
    std::string name;
    Clock::Duration at;
};

TEST(FakeClock, FiresDueTimersInDeadlineOrderAtTheirOwnTime) {
    FakeClock clock;
    const auto start = clock.now();
    std::vector<Fired> fired;
    auto record = [&](std::string name) {
        return [&, name] { fired.push_back({name, clock.now() - start}); };
    };
    clock.schedule(3s, record("c"));
    clock.schedule(1s, record("a1"));
    clock.schedule(2s, record("b"));
    clock.schedule(1s, record("a2"));
    TimerHandle cancelled = clock.schedule(2s, record("cancelled"));
    clock.schedule(9s, record("late"));
    cancelled.cancel();

    clock.advance(5s);

    ASSERT_EQ(fired.size(), 4u);
    const std::vector<std::pair<std::string, Clock::Duration>> expected{
        {"a1", 1s}, {"a2", 1s}, {"b", 2s}, {"c", 3s}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fired[i].name, expected[i].first) << i;
        EXPECT_EQ(fired[i].at, expected[i].second) << i;
    }
    EXPECT_EQ(clock.now() - start, 5s);
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(FakeClock, TimerScheduledByACallbackFiresWithinTheSameStep) {
    FakeClock clock;
    std::vector<int> fired;
    clock.schedule(1s, [&] {
        fired.push_back(1);
        clock.schedule(1s, [&] { fired.push_back(2); });
        clock.schedule(10s, [&] { fired.push_back(3); });
    });
    clock.advance(3s);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    clock.schedule(0s, [&] { fired.push_back(4); });
    EXPECT_EQ(fired.size(), 2u) << "a due timer waits for the next advance";
    clock.advance(0s);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
}

TEST(FakeClock, DateFollowsVirtualTimeAndCanBeSet) {
    FakeClock clock(Date{1000.0});
    clock.advance(1500ms);
    EXPECT_DOUBLE_EQ(clock.date().secondsSince2001, 1001.5);
    const auto before = clock.now();
    clock.setDate(Date{50.0});
    EXPECT_DOUBLE_EQ(clock.date().secondsSince2001, 50.0);
    EXPECT_EQ(clock.now(), before);
}

TEST(FakeClock, BlockedSleeperWakesOnlyOnceItsDeadlinePassed) {
    FakeClock clock;
    bool slept = false;
    std::thread sleeper([&] { slept = clock.trySleepFor(10s, {}); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(9s);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(slept);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, StopEndsASleepWithoutTimeMoving) {
    FakeClock clock;
    std::stop_source stop;
    bool slept = true;
    bool threw = false;
    std::thread sleeper([&] {
        slept = clock.trySleepFor(1h, stop.get_token());
        try {
            clock.sleepFor(1h, stop.get_token());
        } catch (const CancellationError&) {
            threw = true;
        }
    });
    ASSERT_TRUE(clock.waitForWaiters(1));
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(slept);
    EXPECT_TRUE(threw);
}

TEST(FakeClock, ZeroSleepReturnsAtOnceUnlessStopped) {
    FakeClock clock;
    EXPECT_TRUE(clock.trySleepFor(0s, {}));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(clock.trySleepFor(0s, stop.get_token()));
    EXPECT_FALSE(clock.trySleepFor(5s, stop.get_token()));
}

TEST(SystemClock, StopEndsALongSleep) {
    SystemClock clock;
    std::stop_source stop;
    OneShot<bool> result;
    std::thread sleeper([&] { result.set(clock.trySleepFor(1h, stop.get_token())); });
    stop.request_stop();
    sleeper.join();
    EXPECT_EQ(result.tryGet(), false);
    EXPECT_THROW(clock.sleepFor(1h, stop.get_token()), CancellationError);
    EXPECT_TRUE(clock.trySleepFor(0s, {}));
}

TEST(SystemClock, TimersFireOnItsThread) {
    SystemClock clock;
    OneShot<std::thread::id> firedOn;
    TimerHandle cancelled = clock.schedule(1h, [] {});
    cancelled.cancel();
    EXPECT_FALSE(cancelled.pending());
    TimerHandle timer = clock.schedule(1ms, [firedOn] { firedOn.set(std::this_thread::get_id()); });
    const auto id = firedOn.getUntil(clock, clock.now() + 30s);
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, std::this_thread::get_id());
    EXPECT_FALSE(timer.pending());
    EXPECT_GT(clock.date().secondsSince2001, 700000000.0);
}

TEST(Clock, DurationFromSecondsTruncatesAndClamps) {
    EXPECT_EQ(durationFromSeconds(0.8), 800ms);
    EXPECT_EQ(durationFromSeconds(1.5e-9), 1ns);
    EXPECT_EQ(durationFromSeconds(-1), Clock::Duration::zero());
    EXPECT_EQ(durationFromSeconds(1e300), Clock::Duration::max());
}

}  // namespace
}  // namespace dovra
