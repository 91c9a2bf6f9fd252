// Which command opens the desktop's accessibility and sound-input settings, by the desktop
// and the programs installed, and starting it without a shell.

#include "desktop/SettingsPane.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace dovra {
namespace {

using Argv = std::vector<std::string>;

ProgramFinder only(std::set<std::string> programs) {
    return [programs](const std::string& name) { return programs.count(name) > 0; };
}

TEST(SettingsPaneTest, ChoosesTheDesktopsOwnSettingsThenANeutralMixerThenNothing) {
    const std::set<std::string> everything{"gnome-control-center",
                                           "systemsettings",
                                           "systemsettings5",
                                           "cinnamon-settings",
                                           "xfce4-accessibility-settings",
                                           "mate-at-properties",
                                           "mate-volume-control",
                                           "pavucontrol",
                                           "pavucontrol-qt"};
    struct Case {
        SettingsPane pane;
        std::string desktops;
        std::set<std::string> installed;
        Argv expected;
    };
    const Case cases[] = {
        {SettingsPane::accessibility,
         "GNOME",
         everything,
         {"gnome-control-center", "universal-access"}},
        {SettingsPane::microphone, "GNOME", everything, {"gnome-control-center", "sound"}},
        // Desktop names are compared without case; the first named desktop wins.
        {SettingsPane::accessibility,
         "ubuntu:gnome",
         everything,
         {"gnome-control-center", "universal-access"}},
        {SettingsPane::accessibility, "KDE", everything, {"systemsettings", "kcm_access"}},
        {SettingsPane::accessibility,
         "KDE",
         {"systemsettings5"},
         {"systemsettings5", "kcm_access"}},
        {SettingsPane::microphone, "X-Cinnamon", everything, {"cinnamon-settings", "sound"}},
        {SettingsPane::microphone, "MATE", everything, {"mate-volume-control", "--page=input"}},
        // XFCE has no sound page of its own: the mixer, on its input tab.
        {SettingsPane::microphone, "XFCE", everything, {"pavucontrol", "--tab=4"}},
        {SettingsPane::accessibility, "XFCE", everything, {"xfce4-accessibility-settings"}},
        // The desktop's program is missing: a neutral mixer for the microphone, nothing for
        // accessibility.
        {SettingsPane::microphone, "GNOME", {"pavucontrol-qt"}, {"pavucontrol-qt"}},
        {SettingsPane::accessibility, "GNOME", {"pavucontrol", "systemsettings"}, {}},
        // Another desktop's settings program is never started: several refuse to run there.
        {SettingsPane::accessibility, "", everything, {}},
        {SettingsPane::accessibility, "openbox", {"gnome-control-center"}, {}},
        {SettingsPane::microphone, "openbox", everything, {"pavucontrol", "--tab=4"}},
        {SettingsPane::microphone, "::", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settingsCommand(c.pane, c.desktops, only(c.installed)), c.expected)
            << c.desktops << " " << static_cast<int>(c.pane);
    }
}

TEST(SettingsPaneTest, AsksOnlyForWholeProgramNamesAndFindsThemOnThePath) {
    std::vector<std::string> asked;
    settingsCommand(SettingsPane::microphone, "GNOME;rm -rf:KDE", [&](const std::string& name) {
        asked.push_back(name);
        return false;
    });
    EXPECT_THAT(asked, ::testing::Each(::testing::MatchesRegex("[a-z0-9-]+")));
    EXPECT_TRUE(isOnSearchPath("sh"));
    EXPECT_FALSE(isOnSearchPath("/bin/sh"));
    EXPECT_FALSE(isOnSearchPath("dovra-no-such-program"));
    EXPECT_FALSE(isOnSearchPath(""));
}

TEST(SettingsPaneTest, StartsAFixedCommandWithoutAShell) {
    EXPECT_TRUE(launchDetached({"true"}));
    EXPECT_FALSE(launchDetached({"dovra-no-such-program"}));
    EXPECT_FALSE(launchDetached({}));
    // A command line is one program name, never split or interpreted.
    EXPECT_FALSE(launchDetached({"true; false"}));
}

}  // namespace
}  // namespace dovra
