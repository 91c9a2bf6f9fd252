// The accessibility trust read without waiting on the bus: against a fake switch on a private
// bus (answering, refusing or holding its answer), and against the desktop's real one.

#include <gtest/gtest.h>

#include "desktop/AccessibilityTrust.hpp"
#include "tests/app/desktop/watchers/FakeBusService.hpp"
#include "tests/app/desktop/watchers/WatcherTest.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QDBusVariant>
#include <QGuiApplication>

#include <memory>
#include <optional>
#include <vector>

namespace dovra::test {
namespace {

const QString kA11yBus = QStringLiteral("org.a11y.Bus");
const QString kA11yPath = QStringLiteral("/org/a11y/bus");

std::unique_ptr<QCoreApplication> guiApplication() {
    static int argc = 1;
    static char name[] = "test_desktop_watchers";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QGuiApplication>(argc, argv);
}

// An X server of its own, and a private bus as the session bus where a fake plays the
// accessibility bus service.
class AccessibilityTrustTest : public WatcherTest {
protected:
    void SetUp() override {
        display_ = std::make_unique<ScopedEnv>("DISPLAY", desktop_.displayName().c_str());
        sessionBus_ =
            std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
        platform_ = std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", "xcb");
        WatcherTest::SetUp();
        service_ = std::make_unique<FakeBusService>(bus_.address(), "a11y-bus");
        ASSERT_TRUE(service_->connected());
    }

    void TearDown() override {
        service_.reset();
        WatcherTest::TearDown();
        platform_.reset();
        sessionBus_.reset();
        display_.reset();
    }

    std::unique_ptr<QCoreApplication> makeApplication() override { return guiApplication(); }

    // Serves the switch's property with `value`; none: holds every answer.
    void serveSwitch(std::optional<QVariant> value) {
        ASSERT_TRUE(service_->own(kA11yBus));
        ASSERT_TRUE(service_->serve(kA11yPath, [value](const QDBusMessage& call) {
            if (!value) return std::optional<QDBusMessage>();
            return std::optional(call.createReply(QVariant::fromValue(QDBusVariant(*value))));
        }));
    }

    std::optional<AccessibilityGap> read() {
        std::optional<AccessibilityGap> answer;
        readAccessibilityGap([&](AccessibilityGap gap) { answer = gap; });
        EXPECT_FALSE(answer) << "the answer comes on a later turn";
        EXPECT_TRUE(pumpUntil([&] { return answer.has_value(); }));
        return answer;
    }

    PrivateDesktop desktop_{{.screen = "320x240x24"}};
    PrivateBus bus_;
    std::unique_ptr<ScopedEnv> display_;
    std::unique_ptr<ScopedEnv> sessionBus_;
    std::unique_ptr<ScopedEnv> platform_;
    std::unique_ptr<FakeBusService> service_;
};

TEST_F(AccessibilityTrustTest, ReadsTheSwitchAsTheGapItLeaves) {
    struct Case {
        const char* what;
        std::optional<QVariant> value;  // none: nobody owns the service
        AccessibilityGap expected;
    };
    const std::vector<Case> cases = {
        {"switched on", QVariant(true), AccessibilityGap::none},
        {"switched off", QVariant(false), AccessibilityGap::busDisabled},
        {"an answer of another shape", QVariant(QStringLiteral("yes")), AccessibilityGap::noBus},
        {"no service", std::nullopt, AccessibilityGap::noBus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service_->release(kA11yBus);
        if (c.value) serveSwitch(c.value);
        EXPECT_EQ(read(), c.expected);
        std::optional<bool> trusted;
        readAccessibilityTrust([&](bool answer) { trusted = answer; });
        ASSERT_TRUE(pumpUntil([&] { return trusted.has_value(); }));
        EXPECT_EQ(*trusted, c.expected == AccessibilityGap::none);
    }
}

// The fake answers on this very thread: a read that waited on the bus could never get its
// answer. The event loop runs on while the answer is held, and the read ends with it.
TEST_F(AccessibilityTrustTest, TheMainThreadRunsOnWhileTheBusHoldsItsAnswer) {
    serveSwitch(std::nullopt);
    std::optional<AccessibilityGap> answer;
    readAccessibilityGap([&](AccessibilityGap gap) { answer = gap; });
    bool ranMeanwhile = false;
    QTimer::singleShot(0, [&] { ranMeanwhile = true; });
    ASSERT_TRUE(pumpUntil([&] { return service_->heldCalls() == 1 && ranMeanwhile; }));
    EXPECT_FALSE(answer);

    service_->answerHeld([](const QDBusMessage& call) {
        return call.createReply(QVariant::fromValue(QDBusVariant(true)));
    });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, AccessibilityGap::none);
}

// The desktop's own switch, through its accessibility bus launcher: the quick read agrees with
// the waiting one, off and on.
TEST(AccessibilityTrustOnADesktop, AgreesWithTheWaitingReadOffAndOn) {
    PrivateDesktop desktop({.screen = "320x240x24", .session = true});
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    auto app = guiApplication();
    auto quickRead = [] {
        std::optional<bool> trusted;
        readAccessibilityTrust([&](bool answer) { trusted = answer; });
        QTimer tick;
        tick.start(20);
        while (!trusted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return *trusted;
    };
    EXPECT_EQ(quickRead(), isAccessibilityTrusted());
    ASSERT_TRUE(enableAccessibility());
    EXPECT_TRUE(isAccessibilityTrusted());
    EXPECT_TRUE(quickRead());
}

}  // namespace
}  // namespace dovra::test
