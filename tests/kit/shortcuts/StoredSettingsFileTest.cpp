#include "foundation/JsonFileUserDefaults.hpp"
#include "shortcuts/HoldKeyChoice.hpp"
#include "shortcuts/LastResultShortcutChoice.hpp"
#include "shortcuts/ShortcutDefaults.hpp"
#include "shortcuts/ToggleShortcutChoice.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace dovra {
namespace {

using namespace ShortcutDefaults;

// A settings file exactly as earlier builds wrote it: the stored keys, raw values, key codes
// and modifier masks are a promise to every user who has one, whatever the code calls them now.
struct StoredChoices {
    const char* name;
    const char* hold;
    const char* toggle;
    const char* lastResult;
    HoldKeyChoice holdChoice;
    std::optional<std::uint16_t> holdKeyCode;
    ToggleShortcutChoice toggleChoice;
    std::uint32_t toggleMask;
    LastResultShortcutChoice lastResultChoice;
    std::optional<std::uint32_t> lastResultMask;
};

void PrintTo(const StoredChoices& c, std::ostream* os) { *os << c.name; }

class StoredSettingsFileTest : public ::testing::TestWithParam<StoredChoices> {};

TEST_P(StoredSettingsFileTest, ReadsAsTheSameChoices) {
    const StoredChoices& c = GetParam();
    test::ScratchFolder folder;
    const auto file = folder.path() / "defaults.json";
    {
        std::ofstream out(file);
        out << R"({"mac.holdChoice":{"t":"string","v":")" << c.hold
            << R"("},"mac.toggleChoice":{"t":"string","v":")" << c.toggle
            << R"("},"mac.lastResultChoice":{"t":"string","v":")" << c.lastResult
            << R"("},"mac.shortcutDefaultsChecked":{"t":"bool","v":true}})";
    }
    std::filesystem::create_directories(folder.path() / "app" / "accounts");

    auto defaults = JsonFileUserDefaults::shared(file);
    const HoldKeyChoice hold = storedHoldChoice(*defaults, folder.path() / "app");
    const ToggleShortcutChoice toggle = storedToggleChoice(*defaults, folder.path() / "app");
    const LastResultShortcutChoice lastResult = storedLastResultChoice(*defaults);

    EXPECT_EQ(hold, c.holdChoice);
    EXPECT_EQ(holdKeyCode(hold), c.holdKeyCode);
    EXPECT_EQ(toggle, c.toggleChoice);
    EXPECT_EQ(modifierMask(toggle), c.toggleMask);
    EXPECT_EQ(lastResult, c.lastResultChoice);
    EXPECT_EQ(modifierMask(lastResult), c.lastResultMask);
    // Reading changes nothing in what is stored.
    EXPECT_EQ(defaults->stringValue(kHoldChoiceKey), std::string(c.hold));
    EXPECT_EQ(defaults->stringValue(kToggleChoiceKey), std::string(c.toggle));
    EXPECT_EQ(defaults->stringValue(kLastResultChoiceKey), std::string(c.lastResult));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredSettingsFileTest,
    ::testing::Values(
        StoredChoices{"RightSuperCtrlShift", "rightCommand", "controlShift", "controlCommand",
                      HoldKeyChoice::rightCommand, 54, ToggleShortcutChoice::controlShift, 4608,
                      LastResultShortcutChoice::controlCommand, 4352},
        StoredChoices{"RightAltCtrlAlt", "rightOption", "controlOption", "controlOption",
                      HoldKeyChoice::rightOption, 61, ToggleShortcutChoice::controlOption, 6144,
                      LastResultShortcutChoice::controlOption, 6144},
        StoredChoices{"OffSuperShiftOff", "off", "commandShift", "off", HoldKeyChoice::off,
                      std::nullopt, ToggleShortcutChoice::commandShift, 768,
                      LastResultShortcutChoice::off, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dovra
