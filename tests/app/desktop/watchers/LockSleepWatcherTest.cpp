// Screen lock and sleep from fake screen-saver and logind services on private buses: only the
// peers that own the names are heard, and each change is told once.

#include <gtest/gtest.h>

#include "desktop/LockSleepWatcher.hpp"
#include "tests/app/desktop/watchers/FakeBusService.hpp"
#include "tests/app/desktop/watchers/WatcherTest.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <QDBusObjectPath>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace dovra::test {
namespace {

// Drives a real LockSleepWatcher over two private buses, one standing for the session bus and one
// for the system bus. The fixture opens the fake peers and gives the service names to their owners
// before a test starts the watcher, because the session path is checked as soon as the watcher is
// ready. Signals then go out one at a time. The watcher's callbacks append words to one list, and
// the tests compare that whole list, so a missing, extra or misplaced event shows up.
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kGnomeScreenSaver = QStringLiteral("org.gnome.ScreenSaver");
const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
// GetSessionByPID yields the first path in the default setup, which makes the second one foreign.
// The test that finds the session through the environment swaps these roles.
const QString kOurSession = QStringLiteral("/org/freedesktop/login1/session/_33");
const QString kOtherSession = QStringLiteral("/org/freedesktop/login1/session/_34");

// Wraps the path in QDBusObjectPath so that it travels as a D-Bus object path; a bare QString
// would go out as a plain string, which is a different type in the reply's signature.
QDBusMessage sessionReply(const QDBusMessage& call, const QString& path) {
    return call.createReply(QVariant::fromValue(QDBusObjectPath(path)));
}

class LockSleepWatcherTest : public WatcherTest {
protected:
    // The base class runs first because the Qt connections need its application object. Each peer
    // needs its own connection name: connectToBus() hands back the existing connection when a name
    // is reused, even if the address differs, hence pretender-1 and pretender-2. The two impostors
    // never claim a service name.
    void SetUp() override {
        WatcherTest::SetUp();
        screenSaver_ = std::make_unique<FakeBusService>(session_.address(), "screen-saver");
        gnomeShell_ = std::make_unique<FakeBusService>(session_.address(), "gnome-shell");
        impostorOnSession_ = std::make_unique<FakeBusService>(session_.address(), "pretender-1");
        logind_ = std::make_unique<FakeBusService>(system_.address(), "logind");
        impostorOnSystem_ = std::make_unique<FakeBusService>(system_.address(), "pretender-2");
        ASSERT_TRUE(screenSaver_->connected() && logind_->connected());
        ASSERT_TRUE(screenSaver_->own(kScreenSaver));
        ASSERT_TRUE(gnomeShell_->own(kGnomeScreenSaver));
        ASSERT_TRUE(logind_->own(kLogin));
        // This process's session by its pid, as logind answers it.
        ASSERT_TRUE(logind_->serve(kManagerPath, [](const QDBusMessage& call) {
            // A call without arguments reads as pid 0, which does not match this process, so it
            // gets the error below. Both branches return a reply, so this peer never holds a call.
            if (call.member() == QLatin1String("GetSessionByPID") &&
                call.arguments().value(0).toUInt() == static_cast<uint>(::getpid())) {
                return std::optional(sessionReply(call, kOurSession));
            }
            return std::optional(call.createErrorReply(
                QStringLiteral("org.freedesktop.login1.NoSessionForPID"), QStringLiteral("no")));
        }));
    }

    // The watcher goes first, since its callbacks write to events_, which is declared after
    // watcher_ and would otherwise be destroyed before it. The peers close next, while the
    // application object and both buses still exist; the base class then flushes deferred
    // deletions and drops the application.
    void TearDown() override {
        watcher_.reset();
        impostorOnSystem_.reset();
        logind_.reset();
        impostorOnSession_.reset();
        gnomeShell_.reset();
        screenSaver_.reset();
        WatcherTest::TearDown();
    }

    // Starts the watcher with recording callbacks and returns once it reports ready. Call it after
    // names and environment are arranged. A failed assertion here leaves only this helper, not the
    // calling test.
    void startWatcher() {
        LockSleepWatcher::Events events;
        events.locked = [this] { events_.push_back("locked"); };
        events.unlocked = [this] { events_.push_back("unlocked"); };
        events.willSleep = [this] { events_.push_back("willSleep"); };
        events.didWake = [this] { events_.push_back("didWake"); };
        watcher_ = std::make_unique<LockSleepWatcher>(
            std::move(events), LockSleepWatcher::Buses{session_.address(), system_.address()});
        ASSERT_TRUE(pumpUntil([&] { return watcher_->isReady(); }));
    }

    // Sends one signal and waits until the watcher has it, heard or not.
    void deliver(FakeBusService& from, const QString& path, const QString& interface,
                 const QString& member, const QVariantList& arguments = {}) {
        // Read before sending, so the new signal cannot already be part of the number compared
        // against. The count is expected to grow for ignored signals too; that is how an unchanged
        // events_ afterwards shows that the signal was passed over, not merely late.
        const auto before = watcher_->signalsSeen();
        ASSERT_TRUE(from.emitSignal(path, interface, member, arguments));
        ASSERT_TRUE(pumpUntil([&] { return watcher_->signalsSeen() > before; }));
    }

    // The buses are declared ahead of the peers and the watcher, so they are destroyed after them.
    PrivateBus session_;
    PrivateBus system_;
    std::unique_ptr<FakeBusService> screenSaver_;
    std::unique_ptr<FakeBusService> gnomeShell_;
    std::unique_ptr<FakeBusService> impostorOnSession_;
    std::unique_ptr<FakeBusService> logind_;
    std::unique_ptr<FakeBusService> impostorOnSystem_;
    std::unique_ptr<LockSleepWatcher> watcher_;
    std::vector<std::string> events_;
};

TEST_F(LockSleepWatcherTest, HearsTheOwnersOnceForEachChangeAndNobodyElse) {
    startWatcher();
    EXPECT_EQ(watcher_->sessionPath(), kOurSession.toStdString());

    enum class From { screenSaver, gnomeShell, logind, impostorOnSession, impostorOnSystem };
    struct Step {
        const char* what;
        From from;
        QString path;
        QString interface;
        QString member;
        QVariantList arguments;
        // The full history since the test began, not just what this step adds.
        std::vector<std::string> eventsAfter;
    };
    const QString saverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
    const QString gnomeSaverPath = QStringLiteral("/org/gnome/ScreenSaver");
    // The steps depend on their order, because lock state carries over. After the screen saver's
    // "locked", logind's Lock adds nothing; logind's Unlock adds "unlocked", so the screen saver's
    // later false adds nothing either. Ownership counts per name: the peer owning the freedesktop
    // name is ignored when it signals with GNOME's interface.
    const std::vector<Step> steps = {
        {"a peer naming the screen saver",
         From::impostorOnSession,
         saverPath,
         kScreenSaver,
         "ActiveChanged",
         {true},
         {}},
        {"the screen saver locks",
         From::screenSaver,
         saverPath,
         kScreenSaver,
         "ActiveChanged",
         {true},
         {"locked"}},
        {"logind locks too", From::logind, kOurSession, kSession, "Lock", {}, {"locked"}},
        {"another session unlocks",
         From::logind,
         kOtherSession,
         kSession,
         "Unlock",
         {},
         {"locked"}},
        {"a peer naming logind unlocks",
         From::impostorOnSystem,
         kOurSession,
         kSession,
         "Unlock",
         {},
         {"locked"}},
        {"logind unlocks",
         From::logind,
         kOurSession,
         kSession,
         "Unlock",
         {},
         {"locked", "unlocked"}},
        {"the screen saver ends again",
         From::screenSaver,
         saverPath,
         kScreenSaver,
         "ActiveChanged",
         {false},
         {"locked", "unlocked"}},
        {"the other screen saver names GNOME's",
         From::screenSaver,
         gnomeSaverPath,
         kGnomeScreenSaver,
         "ActiveChanged",
         {true},
         {"locked", "unlocked"}},
        {"GNOME's shell locks",
         From::gnomeShell,
         gnomeSaverPath,
         kGnomeScreenSaver,
         "ActiveChanged",
         {true},
         {"locked", "unlocked", "locked"}},
        {"GNOME's shell unlocks",
         From::gnomeShell,
         gnomeSaverPath,
         kGnomeScreenSaver,
         "ActiveChanged",
         {false},
         {"locked", "unlocked", "locked", "unlocked"}},
        {"a peer naming logind sleeps",
         From::impostorOnSystem,
         kManagerPath,
         kManager,
         "PrepareForSleep",
         {true},
         {"locked", "unlocked", "locked", "unlocked"}},
        {"logind sleeps",
         From::logind,
         kManagerPath,
         kManager,
         "PrepareForSleep",
         {true},
         {"locked", "unlocked", "locked", "unlocked", "willSleep"}},
        {"logind says it again",
         From::logind,
         kManagerPath,
         kManager,
         "PrepareForSleep",
         {true},
         {"locked", "unlocked", "locked", "unlocked", "willSleep"}},
        {"logind wakes",
         From::logind,
         kManagerPath,
         kManager,
         "PrepareForSleep",
         {false},
         {"locked", "unlocked", "locked", "unlocked", "willSleep", "didWake"}},
    };
    for (const Step& step : steps) {
        // Puts the step's description into failure messages. The loop carries on after a mismatch,
        // and since the history accumulates, one stray event makes the following steps fail too;
        // look at the first failure.
        SCOPED_TRACE(step.what);
        FakeBusService* from = nullptr;
        switch (step.from) {
            case From::screenSaver:
                from = screenSaver_.get();
                break;
            case From::gnomeShell:
                from = gnomeShell_.get();
                break;
            case From::logind:
                from = logind_.get();
                break;
            case From::impostorOnSession:
                from = impostorOnSession_.get();
                break;
            case From::impostorOnSystem:
                from = impostorOnSystem_.get();
                break;
        }
        deliver(*from, step.path, step.interface, step.member, step.arguments);
        EXPECT_EQ(events_, step.eventsAfter);
    }
    // The last lock signal heard was GNOME's false and the last sleep signal was logind's false,
    // so both states must have returned to rest.
    EXPECT_FALSE(watcher_->isLocked());
    EXPECT_FALSE(watcher_->isAsleep());
}

// The name may pass to another peer (a screen saver restarted): from then on only the new
// owner is heard.
TEST_F(LockSleepWatcherTest, FollowsTheNameToItsNewOwner) {
    startWatcher();
    FakeBusService successor(session_.address(), "screen-saver-2");
    // Both calls wait for the bus to answer, so the name has changed hands before either signal
    // below is sent.
    ASSERT_TRUE(screenSaver_->release(kScreenSaver));
    ASSERT_TRUE(successor.own(kScreenSaver));
    const QString path = QStringLiteral("/ScreenSaver");

    // The old owner signals first, while the state is still unlocked. After the successor's lock,
    // a wrongly heard second lock would add no event and go unnoticed.
    deliver(*screenSaver_, path, kScreenSaver, "ActiveChanged", {true});
    EXPECT_TRUE(events_.empty()) << "the old owner is no longer the screen saver";
    deliver(successor, path, kScreenSaver, "ActiveChanged", {true});
    EXPECT_EQ(events_, (std::vector<std::string>{"locked"}));
}

// A process outside any session of its own (started by a service manager) still finds the
// session the environment names.
TEST_F(LockSleepWatcherTest, FindsTheSessionTheEnvironmentNamesWhenThePidHasNone) {
    // The fixture's peer has to leave before its replacement claims the name, because
    // registerService() by default fails for a name that is already owned.
    logind_.reset();
    logind_ = std::make_unique<FakeBusService>(system_.address(), "logind-by-id");
    ASSERT_TRUE(logind_->own(kLogin));
    ASSERT_TRUE(logind_->serve(kManagerPath, [](const QDBusMessage& call) {
        // Only a lookup of id "c7" succeeds. A lookup by pid gets the error, which leaves the
        // environment's id as the way to a session.
        if (call.member() == QLatin1String("GetSession") &&
            call.arguments().value(0).toString() == QLatin1String("c7")) {
            return std::optional(sessionReply(call, kOtherSession));
        }
        return std::optional(call.createErrorReply(
            QStringLiteral("org.freedesktop.login1.NoSessionForPID"), QStringLiteral("no")));
    }));
    // Must be set before the watcher starts, as the session is already expected to be known when
    // it becomes ready.
    ScopedEnv sessionID("XDG_SESSION_ID", "c7");
    startWatcher();
    EXPECT_EQ(watcher_->sessionPath(), kOtherSession.toStdString());
    // The path that counted as ours in the first test is foreign here, so this shows that the
    // filter follows the session actually found.
    deliver(*logind_, kOurSession, kSession, "Lock");
    EXPECT_TRUE(events_.empty());
    deliver(*logind_, kOtherSession, kSession, "Lock");
    EXPECT_EQ(events_, (std::vector<std::string>{"locked"}));
}

// Without the services (or without a bus at all) the watcher stays quiet and ready.
TEST_F(LockSleepWatcherTest, WithNobodyOwningTheNamesNothingIsHeard) {
    // Releasing a name leaves the connection open, so both peers can still send signals below.
    // GNOME's name keeps its owner, which stays silent in this test.
    screenSaver_->release(kScreenSaver);
    logind_->release(kLogin);
    startWatcher();
    // With no owner for logind's name the session lookup has nobody to answer it, and the watcher
    // is still expected to become ready, with an empty path.
    EXPECT_EQ(watcher_->sessionPath(), "");
    deliver(*screenSaver_, "/ScreenSaver", kScreenSaver, "ActiveChanged", {true});
    deliver(*logind_, kManagerPath, kManager, "PrepareForSleep", {true});
    EXPECT_TRUE(events_.empty());
}

// A callback may let go of the watcher at once (the program quitting on a lock, say).
TEST_F(LockSleepWatcherTest, ACallbackMayReleaseTheWatcher) {
    bool locked = false;
    LockSleepWatcher::Events events;
    events.locked = [&] {
        // Set before the reset: the running callback was moved into the watcher and may be
        // destroyed along with it, so nothing captured should be touched afterwards.
        locked = true;
        watcher_.reset();
    };
    watcher_ = std::make_unique<LockSleepWatcher>(
        std::move(events), LockSleepWatcher::Buses{session_.address(), system_.address()});
    ASSERT_TRUE(pumpUntil([&] { return watcher_->isReady(); }));
    // Sent directly instead of through deliver(), whose wait reads watcher_->signalsSeen() and
    // would go through a null pointer once the callback has released the watcher.
    ASSERT_TRUE(screenSaver_->emitSignal("/ScreenSaver", kScreenSaver, "ActiveChanged", {true}));
    ASSERT_TRUE(pumpUntil([&] { return locked; }));
    EXPECT_FALSE(watcher_);
    // Runs any events and deferred deletions still posted after the release, so that a late use of
    // the destroyed watcher would surface within this test.
    flushEvents();
}

}  // namespace
}  // namespace dovra::test
