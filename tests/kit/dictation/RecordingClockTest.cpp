// Active recording time: paused stretches do not count.

#include <gtest/gtest.h>

#include <chrono>

#include "dictation/RecordingClock.hpp"
#include "foundation/FakeClock.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// The clock under test takes each date as an argument and reads no time itself, so tests can pass
// dates in any order, even backwards.
class RecordingClockTest : public ::testing::Test {
protected:
    FakeClock time_;
    RecordingClock clock_;

    // Must stay below time_, since members are initialised in the order of their declaration.
    const Date start_ = time_.date();

    // Gives a date relative to the start without moving the fake clock.
    Date at(double seconds) const { return Date{start_.secondsSince2001 + seconds}; }
};

TEST_F(RecordingClockTest, PausedTimeDoesNotCount) {
    EXPECT_EQ(clock_, RecordingClock{});
    clock_.start(time_.date());
    time_.advance(10s);
    EXPECT_DOUBLE_EQ(clock_.elapsed(time_.date()), 10);
    clock_.pause(time_.date());
    EXPECT_TRUE(clock_.isPaused);
    EXPECT_FALSE(clock_.runningSince);
    time_.advance(10s);
    EXPECT_DOUBLE_EQ(clock_.elapsed(time_.date()), 10);
    clock_.resume(time_.date());
    time_.advance(5s);
    EXPECT_DOUBLE_EQ(clock_.elapsed(time_.date()), 15);
    // Returns the total of both running stretches, 10 + 5, and resets the clock, so a later
    // elapsed gives 0.
    EXPECT_DOUBLE_EQ(clock_.stop(time_.date()), 15);
    EXPECT_EQ(clock_, RecordingClock{});
    EXPECT_DOUBLE_EQ(clock_.elapsed(time_.date()), 0);
}

TEST_F(RecordingClockTest, OutOfTurnCallsChangeNothing) {
    clock_.pause(at(3));  // before start
    EXPECT_EQ(clock_, RecordingClock{});
    clock_.resume(at(4));  // not paused
    EXPECT_EQ(clock_, RecordingClock{});

    clock_.start(at(10));
    const RecordingClock running = clock_;
    clock_.resume(at(12));  // running, not paused
    EXPECT_EQ(clock_, running);

    clock_.pause(at(15));
    const RecordingClock paused = clock_;
    // The 5 seconds from 10 to 15 are banked when the pause begins. The second pause at 30 must
    // not add the 15 seconds since then.
    EXPECT_EQ(paused, (RecordingClock{5, std::nullopt, true}));
    clock_.pause(at(30));  // paused already
    EXPECT_EQ(clock_, paused);
}

// A date before the running stretch began counts as 0 and is never subtracted: at(90) against a
// start at 100 gives 0, not -10. After resuming at 200, at(204) gives 4.
TEST_F(RecordingClockTest, TimeBeforeTheRunningStretchCountsNothing) {
    clock_.start(at(100));
    EXPECT_DOUBLE_EQ(clock_.elapsed(at(90)), 0);
    clock_.pause(at(90));  // a pause stamped earlier adds nothing either
    EXPECT_DOUBLE_EQ(clock_.elapsed(at(200)), 0);
    clock_.resume(at(200));
    EXPECT_DOUBLE_EQ(clock_.elapsed(at(150)), 0);
    EXPECT_DOUBLE_EQ(clock_.elapsed(at(204)), 4);

    // Starting again forgets the earlier take.
    clock_.start(at(300));
    EXPECT_DOUBLE_EQ(clock_.stop(at(302.5)), 2.5);
}

}  // namespace
}  // namespace dovra
