#include "foundation/InMemoryUserDefaults.hpp"
#include "shortcuts/ShortcutDefaults.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace dovra {
namespace {

using namespace ShortcutDefaults;

struct MigrationCase {
    const char* name;
    bool accountsFolder;
    std::optional<DefaultsValue> livePanelSize;
    std::optional<DefaultsValue> placement;
    std::optional<std::string> storedHold;
    std::optional<std::string> storedToggle;
    HoldKeyChoice hold;
    ToggleShortcutChoice toggle;
    std::optional<std::string> holdAfter;
    std::optional<std::string> toggleAfter;
};

void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class ShortcutMigrationTest : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(ShortcutMigrationTest, FirstLaunch) {
    const auto& c = GetParam();
    test::ScratchFolder folder;
    if (c.accountsFolder) {
        std::filesystem::create_directories(folder.path() / "accounts");
    }
    InMemoryUserDefaults defaults;
    if (c.livePanelSize) defaults.set("livePanelSize", *c.livePanelSize);
    if (c.placement) defaults.set("recordingPanelPlacement", *c.placement);
    if (c.storedHold) defaults.set(kHoldChoiceKey, *c.storedHold);
    if (c.storedToggle) defaults.set(kToggleChoiceKey, *c.storedToggle);

    EXPECT_EQ(storedHoldChoice(defaults, folder.path()), c.hold);
    EXPECT_EQ(storedToggleChoice(defaults, folder.path()), c.toggle);
    EXPECT_EQ(storedLastResultChoice(defaults), LastResultShortcutChoice::controlCommand);
    EXPECT_EQ(defaults.boolValue(kCheckedKey), true);
    EXPECT_EQ(defaults.stringValue(kHoldChoiceKey), c.holdAfter);
    EXPECT_EQ(defaults.stringValue(kToggleChoiceKey), c.toggleAfter);
    EXPECT_FALSE(defaults.value(kLastResultChoiceKey));
}

INSTANTIATE_TEST_SUITE_P(Table, ShortcutMigrationTest,
                         ::testing::Values(MigrationCase{"FreshInstall",
                                                         false,
                                                         {},
                                                         {},
                                                         {},
                                                         {},
                                                         HoldKeyChoice::rightCommand,
                                                         ToggleShortcutChoice::controlShift,
                                                         {},
                                                         {}},
                                           MigrationCase{"AccountsFolder",
                                                         true,
                                                         {},
                                                         {},
                                                         {},
                                                         {},
                                                         HoldKeyChoice::rightOption,
                                                         ToggleShortcutChoice::controlOption,
                                                         "rightOption",
                                                         "controlOption"},
                                           MigrationCase{"StoredChoiceKept",
                                                         true,
                                                         {},
                                                         {},
                                                         "fn",
                                                         {},
                                                         HoldKeyChoice::fn,
                                                         ToggleShortcutChoice::controlOption,
                                                         "fn",
                                                         "controlOption"},
                                           MigrationCase{"PanelSizeAlone",
                                                         false,
                                                         DefaultsValue{std::string("{1, 2}")},
                                                         {},
                                                         {},
                                                         {},
                                                         HoldKeyChoice::rightOption,
                                                         ToggleShortcutChoice::controlOption,
                                                         "rightOption",
                                                         "controlOption"},
                                           MigrationCase{"PanelPlacementAlone",
                                                         false,
                                                         {},
                                                         DefaultsValue{std::int64_t{3}},
                                                         {},
                                                         {},
                                                         HoldKeyChoice::rightOption,
                                                         ToggleShortcutChoice::controlOption,
                                                         "rightOption",
                                                         "controlOption"},
                                           MigrationCase{"UnknownTextReadsAsDefaultAndStays",
                                                         false,
                                                         {},
                                                         {},
                                                         "leftShift",
                                                         "nope",
                                                         HoldKeyChoice::rightCommand,
                                                         ToggleShortcutChoice::controlShift,
                                                         "leftShift",
                                                         "nope"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShortcutDefaultsTest, MigrationRunsOnce) {
    test::ScratchFolder folder;
    InMemoryUserDefaults defaults;
    EXPECT_EQ(storedHoldChoice(defaults, folder.path()), HoldKeyChoice::rightCommand);
    std::filesystem::create_directories(folder.path() / "accounts");
    EXPECT_EQ(storedHoldChoice(defaults, folder.path()), HoldKeyChoice::rightCommand);
    defaults.set(kHoldChoiceKey, std::string("rightOption"));
    defaults.remove(kHoldChoiceKey);
    EXPECT_EQ(storedHoldChoice(defaults, folder.path()), HoldKeyChoice::rightCommand);
    EXPECT_FALSE(defaults.value(kHoldChoiceKey));
}

TEST(ShortcutDefaultsTest, LastResultChoiceReadsStoredValueOrDefault) {
    InMemoryUserDefaults defaults;
    defaults.set(kLastResultChoiceKey, std::string("off"));
    EXPECT_EQ(storedLastResultChoice(defaults), LastResultShortcutChoice::off);
    defaults.set(kLastResultChoiceKey, std::int64_t{1});
    EXPECT_EQ(storedLastResultChoice(defaults), LastResultShortcutChoice::controlCommand);
}

TEST(ShortcutChoicesTest, RawValuesMasksAndDesktopKeys) {
    EXPECT_EQ(modifierMask(ToggleShortcutChoice::controlOption), 6144u);
    EXPECT_EQ(modifierMask(ToggleShortcutChoice::commandShift), 768u);
    EXPECT_EQ(modifierMask(ToggleShortcutChoice::controlShift), 4608u);
    EXPECT_EQ(modifierMask(LastResultShortcutChoice::controlCommand), 4352u);
    EXPECT_EQ(modifierMask(LastResultShortcutChoice::off), std::nullopt);
    for (auto choice : kAllHoldKeyChoices) {
        EXPECT_EQ(holdKeyChoiceFromString(toString(choice)), choice);
    }
    EXPECT_EQ(holdKeyChoiceFromString("RightOption"), std::nullopt);
    EXPECT_EQ(holdKeyCode(HoldKeyChoice::rightCommand), 54);
    EXPECT_EQ(holdKeyCode(HoldKeyChoice::off), std::nullopt);
    EXPECT_TRUE(isAvailableOnDesktop(HoldKeyChoice::rightOption));
    EXPECT_FALSE(isAvailableOnDesktop(HoldKeyChoice::fn));
}

}  // namespace
}  // namespace dovra
