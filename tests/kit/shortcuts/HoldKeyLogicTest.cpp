#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "shortcuts/DoubleTap.hpp"
#include "shortcuts/HoldKeyLogic.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Plays a script on virtual time and records what the logic asked for.
// P press, R release, X another key or click, +N advance N ms, | mark the log,
// S secure input on, F the next starts fail, E the dictation ends on its own,
// G another application became active, H an operation ended (hands-free over).
class HoldScript {
public:
    HoldScript()
        : clock_(std::make_shared<FakeClock>()),
          queue_(std::make_shared<ManualMainQueue>()),
          logic_(clock_, queue_) {
        logic_.onPress = [this] {
            log_.push_back("start");
            recording_ = startSucceeds_;
            return startSucceeds_;
        };
        logic_.onRelease = [this] {
            log_.push_back("stop");
            recording_ = false;
        };
        logic_.isRecording = [this] { return recording_; };
        logic_.isSecureInput = [this] { return secure_; };
    }
    ~HoldScript() { queue_->runUntilIdle(); }

    std::string play(const std::string& script) {
        std::istringstream in(script);
        std::string step;
        while (in >> step) {
            if (step == "P") {
                logic_.keyPressed();
            } else if (step == "R") {
                logic_.keyReleased();
            } else if (step == "X") {
                logic_.interrupt();
            } else if (step == "|") {
                log_.push_back("|");
            } else if (step == "S") {
                secure_ = true;
            } else if (step == "F") {
                startSucceeds_ = false;
            } else if (step == "E") {
                recording_ = false;
            } else if (step == "G") {
                logic_.forgetTap();
            } else if (step == "H") {
                logic_.endHandsFree();
            } else if (step[0] == '+') {
                // One millisecond at a time, so each due hold runs at its own moment.
                for (int ms = std::stoi(step.substr(1)); ms > 0; --ms) {
                    clock_->advance(1ms);
                    queue_->runUntilIdle();
                }
            } else {
                ADD_FAILURE() << "unknown step " << step;
            }
        }
        std::string joined;
        for (const auto& entry : log_) {
            joined += joined.empty() ? entry : " " + entry;
        }
        return joined;
    }

    HoldKeyLogic& logic() { return logic_; }

private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<ManualMainQueue> queue_;
    HoldKeyLogic logic_;
    std::vector<std::string> log_;
    bool recording_ = false;
    bool startSucceeds_ = true;
    bool secure_ = false;
};

struct ScriptCase {
    const char* name;
    const char* script;
    const char* expected;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class HoldKeyLogicTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(HoldKeyLogicTest, Script) {
    HoldScript script;
    EXPECT_EQ(script.play(GetParam().script), GetParam().expected) << GetParam().script;
}

INSTANTIATE_TEST_SUITE_P(
    Timing, HoldKeyLogicTest,
    ::testing::Values(
        ScriptCase{"HoldStartsAfterTheDelayAndReleaseStops", "P +179 | +1 | +820 R",
                   "| start | stop"},
        ScriptCase{"ShortcutKeyInterruptsAndIsNoTap", "P +50 X +200 R +100 P +300 R", "start stop"},
        ScriptCase{"DoubleTapStartsHandsFreeAndNextPressStops",
                   "P +100 R +200 P | +100 R | +500 P | +100 R +500", "start | | stop |"},
        ScriptCase{"TapsTooFarApartAreNoDoubleTap", "P +100 R +500 P +100 R +500", ""},
        ScriptCase{"SecondTapCanStartTheNextPair", "P +100 R +500 P +100 R +200 P +10", "start"},
        ScriptCase{"SecureInputNeverCountsTapsButHoldsWork",
                   "S P +100 R +100 P +300 R +100 P +100 R", "start stop"},
        ScriptCase{"HandsFreeEndedElsewhereMakesTheNextPressOrdinary",
                   "P +100 R +100 P +100 R E +500 P +300 R", "start start stop"},
        ScriptCase{"FailedStartIsNotReleased", "F P +300 R +300", "start"},
        ScriptCase{"InterruptAfterTheHoldFiredChangesNothing", "P +200 X +100 R", "start stop"},
        ScriptCase{"RepeatedPressOfAHeldKeyIsIgnored", "P +100 P +100 R", "start stop"},
        ScriptCase{"ApplicationSwitchBreaksAPair", "P +100 R G +100 P +300 R", "start stop"},
        ScriptCase{"EndedOperationLeavesHandsFree", "P +100 R +100 P +100 R H +100 P +300 R",
                   "start start stop"},
        ScriptCase{"FailedHandsFreeStartResetsTheTaps", "F P +100 R +100 P +100 R +100 P +100 R",
                   "start"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HoldKeyLogicLifetimeTest, PendingHoldDiesWithTheLogic) {
    auto clock = std::make_shared<FakeClock>();
    auto queue = std::make_shared<ManualMainQueue>();
    bool started = false;
    {
        HoldKeyLogic logic(clock, queue);
        logic.onPress = [&] { return started = true; };
        logic.keyPressed();
        EXPECT_TRUE(logic.holdPending());
    }
    clock->advance(1s);
    queue->runUntilIdle();
    EXPECT_FALSE(started);
}

TEST(HoldKeyLogicLifetimeTest, HoldCancelledAfterItsTimerPostedDoesNotStart) {
    auto clock = std::make_shared<FakeClock>();
    auto queue = std::make_shared<ManualMainQueue>();
    HoldKeyLogic logic(clock, queue);
    bool started = false;
    logic.onPress = [&] { return started = true; };
    logic.keyPressed();
    clock->advance(200ms);  // the timer has posted the hold, not yet run
    logic.interrupt();
    queue->runUntilIdle();
    EXPECT_FALSE(started);
}

TEST(DoubleTapTest, TapLimitIsStrictlyBelowTheHoldDelay) {
    const Clock::TimePoint t0{};
    for (auto [held, isTap] : {std::pair{179ms, true}, std::pair{180ms, false}}) {
        DoubleTap taps;
        EXPECT_EQ(taps.press(false, t0), DoubleTap::Press::ordinary);
        EXPECT_FALSE(taps.release(false, false, t0 + held));
        EXPECT_EQ(taps.lastTapEnd.has_value(), isTap) << held.count();
    }
}

TEST(DoubleTapTest, GapOfExactlyTheLimitStillPairs) {
    const Clock::TimePoint t0{};
    DoubleTap taps;
    taps.press(false, t0);
    taps.release(false, false, t0 + 100ms);
    EXPECT_EQ(taps.press(false, t0 + 450ms), DoubleTap::Press::startHandsFree);
    DoubleTap late;
    late.press(false, t0);
    late.release(false, false, t0 + 100ms);
    EXPECT_EQ(late.press(false, t0 + 451ms), DoubleTap::Press::ordinary);
}

}  // namespace
}  // namespace dovra
