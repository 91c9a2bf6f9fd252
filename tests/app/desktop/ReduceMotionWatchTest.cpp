// The watch on the desktop's animation switch: a change in GSettings (a memory backend stands in
// for the user's settings) while no portal runs, a "SettingChanged" from a settings portal played
// on a private bus, and the override each notify once.

#include <gtest/gtest.h>

#include "desktop/ReduceMotion.hpp"
#include "tests/support/PrivateBus.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include <gio/gio.h>

#include <memory>

namespace dovra::test {
namespace {

// Runs what is pending now, several turns, without waiting for anything to come.
void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class ReduceMotionWatchTest : public ::testing::Test {
protected:
    void start() {
        static int argc = 1;
        static char name[] = "test_app_help";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
    }
    void TearDown() override {
        watch_.reset();
        drain();
        app_.reset();
    }
    Subscription watch() {
        return observeReduceMotion([this] { ++notices_; });
    }

    ScopedEnv backend_{"GSETTINGS_BACKEND", "memory"};
    std::unique_ptr<QCoreApplication> app_;
    Subscription watch_;
    int notices_ = 0;
};

TEST_F(ReduceMotionWatchTest, AGSettingsChangeNotifiesOnceWhenNoPortalRuns) {
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    start();
    ASSERT_TRUE(animationsEnabledInGSettings()) << "org.gnome.desktop.interface is not installed";
    watch_ = watch();
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(settings, "enable-animations", FALSE);
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices_ >= 1; }, 10000));
    drain();
    EXPECT_EQ(notices_, 1);
    EXPECT_TRUE(reduceMotion());

    // Another key of the schema says nothing.
    g_settings_set_boolean(settings, "enable-hot-corners", FALSE);
    drain();
    EXPECT_EQ(notices_, 1);

    // Over: no more notices.
    watch_.reset();
    g_settings_set_boolean(settings, "enable-animations", TRUE);
    drain();
    EXPECT_EQ(notices_, 1);
    g_object_unref(settings);
}

TEST_F(ReduceMotionWatchTest, APortalsSettingChangedNotifiesOnce) {
    PrivateBus bus;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    start();
    QDBusConnection portal = QDBusConnection::connectToBus(QString::fromStdString(bus.address()),
                                                           QStringLiteral("portal"));
    ASSERT_TRUE(portal.isConnected());
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    watch_ = watch();
    auto emitChange = [&](const char* nameSpace, const char* key) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        signal << QString::fromLatin1(nameSpace) << QString::fromLatin1(key)
               << QVariant::fromValue(QDBusVariant(QVariant(false)));
        ASSERT_TRUE(portal.send(signal));
    };
    emitChange("org.gnome.desktop.interface", "enable-animations");
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices_ >= 1; }, 10000));
    drain();
    EXPECT_EQ(notices_, 1);

    // Other settings, and GSettings' own notice while the portal runs (it relays that change
    // itself), say nothing.
    emitChange("org.gnome.desktop.interface", "gtk-theme");
    emitChange("org.freedesktop.appearance", "color-scheme");
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(settings, "enable-animations", FALSE);
    // A last change marks the end of what was sent before it.
    emitChange("org.gnome.desktop.interface", "enable-animations");
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices_ >= 2; }, 10000));
    drain();
    EXPECT_EQ(notices_, 2);
    g_object_unref(settings);
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
}

// The last watcher leaves and a new one comes in the same turn (a screen replaced by another):
// the next change is told once, not once per watch.
TEST_F(ReduceMotionWatchTest, AWatchRenewedInOneTurnNotifiesOnce) {
    PrivateBus bus;
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    start();
    QDBusConnection portal = QDBusConnection::connectToBus(QString::fromStdString(bus.address()),
                                                           QStringLiteral("portal"));
    ASSERT_TRUE(portal.isConnected());
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    watch_ = watch();
    watch_.reset();
    watch_ = watch();
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
           << QVariant::fromValue(QDBusVariant(QVariant(false)));
    ASSERT_TRUE(portal.send(signal));
    EXPECT_TRUE(QTest::qWaitFor([&] { return notices_ >= 1; }, 10000));
    drain();
    EXPECT_EQ(notices_, 1);
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
}

TEST_F(ReduceMotionWatchTest, TheOverrideNotifiesEveryWatcherOnce) {
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    start();
    watch_ = watch();
    int others = 0;
    Subscription other = observeReduceMotion([&] { ++others; });
    setReduceMotionOverride(true);
    EXPECT_EQ(notices_, 1);
    EXPECT_EQ(others, 1);
    EXPECT_TRUE(reduceMotion());
    other.reset();
    setReduceMotionOverride(std::nullopt);
    EXPECT_EQ(notices_, 2);
    EXPECT_EQ(others, 1);
}

}  // namespace
}  // namespace dovra::test
