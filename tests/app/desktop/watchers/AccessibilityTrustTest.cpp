// The accessibility trust read without waiting on the bus: against a fake switch on a private
// bus (answering, refusing, holding its answer or announcing a change), and against the
// desktop's real one.

#include <gtest/gtest.h>

#include "desktop/AccessibilityTrust.hpp"
#include "tests/app/desktop/watchers/FakeBusService.hpp"
#include "tests/app/desktop/watchers/WatcherTest.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QDBusVariant>
#include <QGuiApplication>

#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace dovra::test {
namespace {

const QString kA11yBus = QStringLiteral("org.a11y.Bus");
const QString kA11yPath = QStringLiteral("/org/a11y/bus");
const QString kStatus = QStringLiteral("org.a11y.Status");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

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

    // Lets the program's side hear what the bus sent it so far (names changing hands, a peer's
    // flushed signals): the bus answers a call only after what it sent before.
    static void settle() {
        QDBusConnection::sessionBus().call(
            QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
            QDBus::Block, 5000);
        flushEvents();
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
        {"a service again", QVariant(true), AccessibilityGap::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service_->release(kA11yBus);
        if (c.value) serveSwitch(c.value);
        settle();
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

// What another thread reads without a bus call, and the waiting read there.
struct OffThread {
    std::optional<AccessibilityGap> heard;
    bool trusted = false;
};
OffThread readOffThread() {
    return std::async(std::launch::async,
                      [] {
                          return OffThread{heardAccessibilityGap(), isAccessibilityTrusted()};
                      })
        .get();
}

// Once read, the switch is followed through the service's change signal: repeated checks send
// no call, a change or a value said to be stale is heard, and a look-alike signal from a peer
// that does not own the service changes nothing. Other threads read what was heard too, with
// no call of their own.
TEST_F(AccessibilityTrustTest, FollowsTheSwitchThroughItsChangeSignal) {
    QVariant served(true);
    int calls = 0;
    ASSERT_TRUE(service_->own(kA11yBus));
    ASSERT_TRUE(service_->serve(kA11yPath, [&](const QDBusMessage& call) {
        ++calls;
        return std::optional(call.createReply(QVariant::fromValue(QDBusVariant(served))));
    }));
    settle();
    EXPECT_FALSE(heardAccessibilityGap()) << "nothing is heard before the first read";
    EXPECT_EQ(read(), AccessibilityGap::none);
    EXPECT_EQ(read(), AccessibilityGap::none);
    EXPECT_EQ(calls, 1) << "the second check was answered from what was heard";

    FakeBusService pretender(bus_.address(), "a11y-pretender");
    ASSERT_TRUE(pretender.connected());
    auto changed = [](const QVariantMap& values, const QStringList& stale = {}) {
        return QVariantList{kStatus, values, stale};
    };
    struct Case {
        const char* what;
        FakeBusService* sender;
        QVariantList arguments;
        QVariant served;  // what a read would now answer
        AccessibilityGap expected;
        int calls;  // reads sent so far
    };
    const QVariantMap off{{QStringLiteral("IsEnabled"), false}};
    const QVariantMap on{{QStringLiteral("IsEnabled"), true}};
    const std::vector<Case> cases = {
        {"switched off", service_.get(), changed(off), QVariant(false),
         AccessibilityGap::busDisabled, 1},
        {"another property", service_.get(),
         changed({{QStringLiteral("ScreenReaderEnabled"), true}}), QVariant(true),
         AccessibilityGap::busDisabled, 1},
        {"said to be stale", service_.get(), changed({}, {QStringLiteral("IsEnabled")}),
         QVariant(true), AccessibilityGap::none, 2},
        {"another interface", service_.get(),
         QVariantList{QStringLiteral("org.a11y.Other"), off, QStringList()}, QVariant(false),
         AccessibilityGap::none, 2},
        {"switched off by a pretender", &pretender, changed(off), QVariant(false),
         AccessibilityGap::none, 2},
        {"switched off again", service_.get(), changed(off), QVariant(false),
         AccessibilityGap::busDisabled, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        served = c.served;
        ASSERT_TRUE(c.sender->emitSignal(kA11yPath, kProperties,
                                         QStringLiteral("PropertiesChanged"), c.arguments));
        c.sender->flush();
        settle();
        EXPECT_EQ(read(), c.expected);
        const OffThread other = readOffThread();
        EXPECT_EQ(other.heard, c.expected);
        EXPECT_EQ(other.trusted, c.expected == AccessibilityGap::none);
        EXPECT_EQ(calls, c.calls);
    }
}

// The quick read's answer, the event loop run until it comes.
bool quickRead() {
    std::optional<bool> trusted;
    readAccessibilityTrust([&](bool answer) { trusted = answer; });
    QTimer tick;
    tick.start(20);
    while (!trusted) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return *trusted;
}

// The desktop's own switch, through its accessibility bus launcher: the quick read agrees with
// the waiting one, off and on.
TEST(AccessibilityTrustOnADesktop, AgreesWithTheWaitingReadOffAndOn) {
    PrivateDesktop desktop({.screen = "320x240x24", .session = true});
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    auto app = guiApplication();
    EXPECT_EQ(quickRead(), isAccessibilityTrusted());
    ASSERT_TRUE(enableAccessibility());
    EXPECT_TRUE(isAccessibilityTrusted());
    EXPECT_TRUE(quickRead());
}

// The launcher announces a switch turned on elsewhere (a settings panel, another connection);
// the quick read, which heard it off before, hears it on.
TEST(AccessibilityTrustOnADesktop, HearsTheSwitchTurnedOnElsewhere) {
    PrivateDesktop desktop({.screen = "320x240x24", .session = true});
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    auto app = guiApplication();
    ASSERT_FALSE(quickRead());
    {
        QDBusConnection panel =
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
        QDBusMessage set =
            QDBusMessage::createMethodCall(kA11yBus, kA11yPath, kProperties, QStringLiteral("Set"));
        set << kStatus << QStringLiteral("IsEnabled") << QVariant::fromValue(QDBusVariant(true));
        const QDBusMessage reply = panel.call(set, QDBus::Block, 20000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("panel"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < deadline) heard = quickRead();
    EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace dovra::test
