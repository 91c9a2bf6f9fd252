// The desktop's animation switch, read through GSettings (a memory backend stands in for the
// user's settings; no session bus, so no portal answers first).

#include "desktop/ReduceMotion.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>

namespace dovra {
namespace {

TEST(ReduceMotion, TheDesktopsAnimationSwitchDecidesAtEachRead) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(animationsEnabledInGSettings())
        << "the schema org.gnome.desktop.interface is not installed";
    GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(settings, "enable-animations", FALSE);
    EXPECT_TRUE(reduceMotion());
    g_settings_set_boolean(settings, "enable-animations", TRUE);
    EXPECT_FALSE(reduceMotion()) << "a change counts at the next read";

    setReduceMotionOverride(true);
    EXPECT_TRUE(reduceMotion());
    setReduceMotionOverride(std::nullopt);
    EXPECT_FALSE(reduceMotion());
    g_object_unref(settings);
}

}  // namespace
}  // namespace dovra
