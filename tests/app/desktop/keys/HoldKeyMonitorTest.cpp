#include "desktop/HoldKeyMonitor.hpp"
#include "desktop/InjectedKeys.hpp"
#include "foundation/FakeClock.hpp"
#include "tests/app/desktop/keys/DesktopKeysFixture.hpp"

#include <X11/keysym.h>

#include <string>
#include <vector>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

class HoldKeyMonitorTest : public DesktopKeysTest {
protected:
    void SetUp() override {
        DesktopKeysTest::SetUp();
        clock_ = std::make_shared<FakeClock>();
        monitor_ = std::make_unique<HoldKeyMonitor>(connection_, clock_, queue_);
        monitor_->logic().onPress = [this] {
            log_.push_back("start");
            return true;
        };
        monitor_->logic().onRelease = [this] { log_.push_back("stop"); };
        monitor_->keyCode = 54;  // right Command: Super_R
        monitor_->start();
        ASSERT_TRUE(monitor_->isWatching());
    }

    void TearDown() override {
        monitor_.reset();
        DesktopKeysTest::TearDown();
    }

    // Waits until the monitor has handled `count` more raw events.
    void awaitEvents(std::uint64_t count) {
        const auto target = seen_ + count;
        ASSERT_TRUE(pumpUntil([&] { return monitor_->eventsHandled() >= target; }));
        seen_ = target;
    }

    // The hold delay runs out on virtual time; the hold runs on the Qt main queue.
    void passHoldDelay() {
        clock_->advance(200ms);
        flushMainQueue();
    }

    std::shared_ptr<FakeClock> clock_;
    std::unique_ptr<HoldKeyMonitor> monitor_;
    std::vector<std::string> log_;
    std::uint64_t seen_ = 0;
};

TEST_F(HoldKeyMonitorTest, RawHoldOfSuperRStartsAndStops) {
    key(XK_Super_R, true);
    awaitEvents(1);
    EXPECT_TRUE(monitor_->logic().state().down);
    passHoldDelay();
    EXPECT_EQ(log_, (std::vector<std::string>{"start"}));
    key(XK_Super_R, false);
    awaitEvents(1);
    EXPECT_EQ(log_, (std::vector<std::string>{"start", "stop"}));
}

// The user's first press may come at once from another client, whose requests the server
// does not order with ours: the selection is the server's before start() returns.
TEST_F(HoldKeyMonitorTest, StartAndStopReturnOnceTheServerHasTheSelection) {
    EXPECT_TRUE(serverCaughtUp());
    monitor_->stop();
    EXPECT_TRUE(serverCaughtUp());
    monitor_->start();
    ASSERT_TRUE(monitor_->isWatching());
    EXPECT_TRUE(serverCaughtUp());
    key(XK_Super_R, true);
    key(XK_Super_R, false);
    awaitEvents(2);
}

TEST_F(HoldKeyMonitorTest, ClicksAndOtherKeysInterruptButTheScrollWheelDoesNot) {
    key(XK_Super_R, true);
    button(4);  // scrolling
    awaitEvents(2);
    passHoldDelay();
    EXPECT_EQ(log_, (std::vector<std::string>{"start"}));
    key(XK_Super_R, false);
    awaitEvents(1);

    key(XK_Super_R, true);
    button(1);
    awaitEvents(2);
    passHoldDelay();
    key(XK_Super_R, false);
    key(XK_Super_R, true);
    tap(XK_c);
    awaitEvents(4);
    passHoldDelay();
    key(XK_Super_R, false);
    awaitEvents(1);
    EXPECT_EQ(log_, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(HoldKeyMonitorTest, KeysWeInjectDoNotReachTheHoldLogic) {
    const unsigned superR = keycode(XK_Super_R);
    InjectedKeys::announce(superR, true);
    InjectedKeys::announce(superR, false);
    tap(XK_Super_R);  // had it counted, it would be a tap, and the next press a double tap
    key(XK_Super_R, true);
    awaitEvents(3);
    EXPECT_TRUE(log_.empty());
    EXPECT_TRUE(monitor_->logic().holdPending());
    key(XK_Super_R, false);
    awaitEvents(1);
}

TEST_F(HoldKeyMonitorTest, FnAndOffWatchNothing) {
    for (std::optional<std::uint16_t> code :
         {std::optional<std::uint16_t>{63}, std::optional<std::uint16_t>{}}) {
        monitor_->keyCode = code;
        monitor_->start();
        EXPECT_FALSE(monitor_->isWatching());
    }
}

}  // namespace
}  // namespace dovra::test
