/*
 * Checks the timers, sleeps and dates of a fake, a real and a scaled clock. Fake time moves only
 * when a test advances it, so those results are exact; where a second thread sleeps, the test
 * first waits until the clock has registered it and then advances. The real clock is tested with
 * short delays and generous limits, and tests that depend on cancelling in time skip themselves if
 * the machine stalled. The scaled clock runs on top of a fake one, which makes its conversions
 * exact as well.
 */
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/ScaledClock.hpp"
#include "foundation/SystemClock.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// A firing and the virtual time since the test's start at which it happened.
struct Fired {
    std::string name;
    Clock::Duration at;
};

TEST(FakeClock, FiresDueTimersInDeadlineOrderAtTheirOwnTime) {
    FakeClock clock;
    const auto start = clock.now();
    std::vector<Fired> fired;
    auto record = [&](std::string name) {
        // The name is copied, since the parameter is gone when the timer fires; clock, start and
        // fired outlive the callbacks and are taken by reference.
        return [&, name] { fired.push_back({name, clock.now() - start}); };
    };
    // The handles are dropped here, yet these timers still fire: letting go of a handle does not
    // cancel its timer.
    clock.schedule(3s, record("c"));
    clock.schedule(1s, record("a1"));
    clock.schedule(2s, record("b"));
    clock.schedule(1s, record("a2"));
    TimerHandle cancelled = clock.schedule(2s, record("cancelled"));
    clock.schedule(9s, record("late"));
    cancelled.cancel();

    // One advance passes four deadlines. During each callback now() shows that timer's own
    // deadline, not the 5 s at the end, and a1 and a2, due together, fire in the order they were
    // scheduled.
    clock.advance(5s);

    ASSERT_EQ(fired.size(), 4u);
    const std::vector<std::pair<std::string, Clock::Duration>> expected{
        {"a1", 1s}, {"a2", 1s}, {"b", 2s}, {"c", 3s}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fired[i].name, expected[i].first) << i;
        EXPECT_EQ(fired[i].at, expected[i].second) << i;
    }
    EXPECT_EQ(clock.now() - start, 5s);
    // What is left is "late", due at 9 s; the cancelled timer is not counted.
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(FakeClock, TimerScheduledByACallbackFiresWithinTheSameStep) {
    FakeClock clock;
    std::vector<int> fired;
    // This fires at 1 s, so its inner timers are due at 2 s and 11 s. An advance to 3 s therefore
    // reaches the first of them and not the second.
    clock.schedule(1s, [&] {
        fired.push_back(1);
        clock.schedule(1s, [&] { fired.push_back(2); });
        clock.schedule(10s, [&] { fired.push_back(3); });
    });
    clock.advance(3s);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
    clock.schedule(0s, [&] { fired.push_back(4); });
    EXPECT_EQ(fired.size(), 2u) << "a due timer waits for the next advance";
    // Advancing by nothing still fires what is due, without moving the time.
    clock.advance(0s);
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 4}));
}

TEST(FakeClock, DateFollowsVirtualTimeAndCanBeSet) {
    FakeClock clock(Date{1000.0});
    clock.advance(1500ms);
    EXPECT_DOUBLE_EQ(clock.date().secondsSince2001, 1001.5);
    const auto before = clock.now();
    // Setting the date moves the calendar alone; now(), by which delays are measured, stays put.
    clock.setDate(Date{50.0});
    EXPECT_DOUBLE_EQ(clock.date().secondsSince2001, 50.0);
    EXPECT_EQ(clock.now(), before);
}

TEST(FakeClock, BlockedSleeperWakesOnlyOnceItsDeadlinePassed) {
    FakeClock clock;
    bool slept = false;
    std::thread sleeper([&] { slept = clock.trySleepFor(10s, {}); });
    // Without this wait the 9 s could pass before the sleep begins. Its deadline would then be 19
    // s, and the join below would never return.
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
    // Starts out true, so the false expected below has to come from the sleep itself.
    bool slept = true;
    bool threw = false;
    std::thread sleeper([&] {
        slept = clock.trySleepFor(1h, stop.get_token());
        try {
            // The stop is already requested when this sleep starts, so it throws at once; it shows
            // the throwing form beside the one that returns false.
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
    // A stop wins even over a sleep of no length, which would otherwise succeed.
    EXPECT_FALSE(clock.trySleepFor(0s, stop.get_token()));
    EXPECT_FALSE(clock.trySleepFor(5s, stop.get_token()));
}

TEST(SystemClock, StopEndsALongSleep) {
    SystemClock clock;
    std::stop_source stop;
    OneShot<bool> result;
    std::thread sleeper([&] { result.set(clock.trySleepFor(1h, stop.get_token())); });
    // The stop may come before or during the sleep. The result must be false in both cases, so no
    // waiting is needed here.
    stop.request_stop();
    sleeper.join();
    // An unset result would not equal false, so this also shows that the sleep returned and stored
    // its answer.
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
    // The callback captures a copy of the OneShot, and the value set through the copy is seen by
    // the original below.
    TimerHandle timer = clock.schedule(1ms, [firedOn] { firedOn.set(std::this_thread::get_id()); });
    // The 30 s are a limit, not a delay; the wait ends as soon as the timer has set its value.
    const auto id = firedOn.getUntil(clock, clock.now() + 30s);
    ASSERT_TRUE(id.has_value());
    EXPECT_NE(*id, std::this_thread::get_id());
    EXPECT_FALSE(timer.pending());
    // 700000000 s are about 22 years, so this rules out a date that counts from the clock's own
    // start.
    EXPECT_GT(clock.date().secondsSince2001, 700000000.0);
}

TEST(FakeClock, RepeatingTimerFiresEveryPeriodUntilCancelled) {
    FakeClock clock;
    const auto start = clock.now();
    std::vector<Clock::Duration> fired;
    TimerHandle timer = clock.scheduleRepeating(2s, [&] { fired.push_back(clock.now() - start); });
    clock.advance(1s);
    EXPECT_TRUE(fired.empty());
    // The time is now 7 s: the firings at 2, 4 and 6 s are behind it and the next would come at 8
    // s.
    clock.advance(6s);
    EXPECT_EQ(fired, (std::vector<Clock::Duration>{2s, 4s, 6s}));
    EXPECT_TRUE(timer.pending());
    // A repeating timer counts as one pending timer, however often it has fired.
    EXPECT_EQ(clock.pendingTimers(), 1u);
    timer.cancel();
    clock.advance(10s);
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_FALSE(timer.pending());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(FakeClock, RepeatingTimerMayCancelItselfAndDropsItsCallbackThen) {
    FakeClock clock;
    auto held = std::make_shared<int>(0);
    // Once held is moved into the callback, the callback is the sole owner of the value. This
    // pointer therefore expires exactly when the clock lets go of the callback.
    std::weak_ptr<int> watched = held;
    auto timer = std::make_shared<TimerHandle>();
    int count = 0;
    *timer = clock.scheduleRepeating(1s, [&, held = std::move(held)] {
        // Cancels from inside the timer's own firing, so the clock must neither fire it again nor
        // destroy the callback while it still runs.
        if (++count == 2) timer->cancel();
    });
    clock.advance(5s);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(watched.expired()) << "a cancelled timer keeps nothing it captured";
}

TEST(Clock, RepeatingTimerRefusesAPeriodThatIsNotPositive) {
    FakeClock fake;
    SystemClock real;
    // Both clocks are called through their base type, so the same refusal is required of each.
    for (const Clock* clock : std::vector<const Clock*>{&fake, &real}) {
        for (const Clock::Duration period : {Clock::Duration::zero(), Clock::Duration(-1s)}) {
            EXPECT_THROW(clock->scheduleRepeating(period, [] {}), std::invalid_argument);
        }
    }
}

// The timer thread of a SystemClock: its id, and how often it has been woken so far.
struct TimerThread {
    // The kernel's thread id, which names the directory under /proc/self/task; a std::thread::id
    // would not do.
    pid_t id = 0;
    // Linux counts a voluntary switch when a thread blocks, so a thread that wakes and goes back
    // to waiting raises the number by one. Gives -1 if the file or the line is not found.
    long wakes() const {
        std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line, which contains
            // the same text further in. The label is 24 characters long, and stol skips the blank
            // space after it.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
        return -1;
    }
};

// Finds the timer thread by letting a timer that is due at once report the id of the thread it
// runs on.
TimerThread timerThreadOf(const SystemClock& clock) {
    OneShot<pid_t> firedOn;
    clock.schedule(0s, [firedOn] { firedOn.set(::gettid()); });
    const auto id = firedOn.getUntil(clock, clock.now() + 30s);
    if (!id) throw std::runtime_error("the clock's first timer never fired");
    // Back at its wait before anything is counted.
    std::this_thread::sleep_for(50ms);
    return TimerThread{*id};
}

// A real clock's timer cancelled only after its due time says nothing of the clock: on a machine
// that stalled this long between two lines, the test has no verdict to give.
constexpr const char* kStalled =
    "the machine stalled past a timer's due time before it was cancelled";
// Asked after the cancels: a false answer proves that they all came before the due time, so a
// firing would be the clock's fault.
bool stalledPast(const SystemClock& clock, Clock::TimePoint start, Clock::Duration due) {
    return clock.now() - start >= due;
}

TEST(SystemClock, ATimerScheduledOrCancelledWakesItsThreadOnlyWhenDue) {
    SystemClock clock;
    const TimerThread thread = timerThreadOf(clock);
    const long before = thread.wakes();
    // A count of -1 means the status could not be read, and comparing two such values later would
    // prove nothing.
    ASSERT_GE(before, 0);
    // A later timer, an earlier one, both cancelled, one cancelled twice, one left for an hour.
    auto cancelledFired = std::make_shared<std::atomic<bool>>(false);
    const auto start = clock.now();
    // The callbacks share ownership of the flag. It is declared after the clock and so goes first,
    // and a late firing must still find it alive.
    TimerHandle later = clock.schedule(600ms, [cancelledFired] { *cancelledFired = true; });
    TimerHandle earlier = clock.schedule(300ms, [cancelledFired] { *cancelledFired = true; });
    TimerHandle distant = clock.schedule(1h, [] {});
    earlier.cancel();
    later.cancel();
    later.cancel();
    // 300 ms is the earlier of the two due times, so being within it covers both cancels.
    const bool stalled = stalledPast(clock, start, 300ms);
    // Sleeps past both due times, 300 and 600 ms, so that a wrong firing or a needless wake would
    // have happened by now.
    std::this_thread::sleep_for(800ms);
    if (stalled) GTEST_SKIP() << kStalled;
    EXPECT_FALSE(*cancelledFired) << "cancelled, yet fired";
    // An unchanged count covers every step above: a new timer, one earlier than the alarm already
    // set, and the cancels, including the repeated one.
    EXPECT_EQ(thread.wakes(), before) << "the timer thread woke for nothing";
    EXPECT_TRUE(distant.pending());
    distant.cancel();
}

TEST(SystemClock, TheAlarmFollowsTheEarliestTimerLeft) {
    SystemClock clock;
    // The callbacks run on the clock's thread while the vector belongs to the test, so both sides
    // take this lock.
    std::mutex mutex;
    std::vector<std::string> fired;
    auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            fired.push_back(name);
        };
    };
    OneShot<bool> last;
    const auto start = clock.now();
    TimerHandle first = clock.schedule(250ms, record("first"));
    clock.schedule(1h, record("distant"));
    clock.schedule(300ms, record("second"));
    clock.schedule(5ms, record("soonest"));
    // The latest of the short timers. It records before it signals, so the list is complete once
    // the wait below ends.
    clock.schedule(350ms, [&, last] {
        record("third")();
        last.set(true);
    });
    // Cancels a timer that is neither the earliest nor the latest; the later ones must still fire
    // at their turn.
    first.cancel();
    const bool stalled = stalledPast(clock, start, 250ms);
    ASSERT_TRUE(last.getUntil(clock, clock.now() + 30s).has_value());
    if (stalled) GTEST_SKIP() << kStalled;
    std::lock_guard lock(mutex);
    EXPECT_EQ(fired, (std::vector<std::string>{"soonest", "second", "third"}));
}

TEST(SystemClock, RepeatingTimerFiresUntilItsCallbackCancelsIt) {
    SystemClock clock;
    std::atomic<int> count{0};
    OneShot<bool> third;
    auto timer = std::make_shared<TimerHandle>();
    std::mutex made;
    // Held until the handle is stored, since a 5 ms timer could fire before the assignment is
    // done.
    std::unique_lock holding(made);
    *timer = clock.scheduleRepeating(5ms, [&, timer, third] {
        std::lock_guard wait(made);  // the handle is stored before the first firing reads it
        if (++count == 3) {
            timer->cancel();
            third.set(true);
        }
    });
    holding.unlock();
    ASSERT_TRUE(third.getUntil(clock, clock.now() + 30s).has_value());
    // 50 ms is ten periods, enough for a fourth firing to show if the cancel had not worked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count.load(), 3);
    EXPECT_FALSE(timer->pending());
}

TEST(ScaledClock, RunsTimersSleepsAndTimeFasterButKeepsTheDate) {
    auto base = std::make_shared<FakeClock>(Date{1000.0});
    // At a factor of 60, one second of the base is one minute here.
    const ScaledClock clock(base, 60);
    const auto start = clock.now();
    std::vector<std::string> fired;
    clock.schedule(5min, [&] { fired.push_back("once"); });
    TimerHandle every = clock.scheduleRepeating(2min, [&] { fired.push_back("every"); });
    bool slept = false;
    std::thread sleeper([&] { slept = clock.trySleepFor(1h, {}); });
    // Waits for two timers and one sleeper, which the base counts together; the sleeper registers
    // from its own thread.
    ASSERT_TRUE(base->waitForWaiters(3));

    // 5 s are 5 scaled minutes: the repeating timer fires at 2 and 4, the single one at 5.
    base->advance(5s);
    EXPECT_EQ(fired, (std::vector<std::string>{"every", "every", "once"}));
    EXPECT_EQ(clock.now() - start, 5min);
    EXPECT_DOUBLE_EQ(clock.date().secondsSince2001, 1005.0) << "the wall date is not scaled";
    EXPECT_EQ(base->sleepers(), 1u);
    // Brings the base to 60 s, which is the sleeper's full scaled hour.
    base->advance(55s);
    sleeper.join();
    EXPECT_TRUE(slept);
    every.cancel();
}

TEST(ScaledClock, RefusesASpeedOutsideItsRange) {
    auto base = std::make_shared<FakeClock>();
    // NaN needs its own case because it compares false with everything, so a plain test for too
    // small or too large would let it pass.
    for (const double factor : {0.5, 0.0, -2.0, 3601.0, std::nan(""), HUGE_VAL}) {
        EXPECT_THROW(ScaledClock(base, factor), std::invalid_argument) << factor;
    }
    EXPECT_THROW(ScaledClock(nullptr, 2), std::invalid_argument);
    // Both ends of the range, 1 and kMaxFactor, are themselves allowed.
    EXPECT_NO_THROW(ScaledClock(base, 1));
    EXPECT_NO_THROW(ScaledClock(base, ScaledClock::kMaxFactor));
}

TEST(Clock, DurationFromSecondsTruncatesAndClamps) {
    EXPECT_EQ(durationFromSeconds(0.8), 800ms);
    // 1.5 ns is cut to 1 ns, not rounded to 2.
    EXPECT_EQ(durationFromSeconds(1.5e-9), 1ns);
    EXPECT_EQ(durationFromSeconds(-1), Clock::Duration::zero());
    // Converting a floating-point number too large for the integer type is undefined in C++, so
    // the clamp must come before the conversion.
    EXPECT_EQ(durationFromSeconds(1e300), Clock::Duration::max());
}

}  // namespace
}  // namespace dovra
