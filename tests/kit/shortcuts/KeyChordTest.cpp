#include "foundation/JsonFileUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "shortcuts/KeyChord.hpp"
#include "shortcuts/ShortcutDefaults.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dovra {
namespace {

using namespace ShortcutDefaults;

TEST(KeyChord, ModifiersComeInTheDesktopsOrderJoinedByPlus) {
    struct Case {
        std::uint32_t modifiers;
        const char* key;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {0, "Right Super", "Right Super"},
        {keymask::kShift | keymask::kControl, "Space", "Ctrl+Shift+Space"},
        {keymask::kSuper | keymask::kAlt | keymask::kShift | keymask::kControl, "P",
         "Ctrl+Alt+Shift+Super+P"},
        {keymask::kSuper | keymask::kControl, "V", "Ctrl+Super+V"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chordText(c.modifiers, c.key), c.shown);
    }
}

TEST(KeyChord, EveryChoiceIsNamedTheLinuxWay) {
    const std::vector<std::pair<ToggleShortcutChoice, const char*>> toggles = {
        {ToggleShortcutChoice::controlOption, "Ctrl+Alt+Space"},
        {ToggleShortcutChoice::commandShift, "Shift+Super+Space"},
        {ToggleShortcutChoice::controlShift, "Ctrl+Shift+Space"},
    };
    ASSERT_EQ(toggles.size(), kAllToggleShortcutChoices.size());
    for (const auto& [choice, shown] : toggles) EXPECT_EQ(chordText(choice), shown);

    const std::vector<std::pair<LastResultShortcutChoice, std::string>> lasts = {
        {LastResultShortcutChoice::controlCommand, "Ctrl+Super+V · Ctrl+Super+C"},
        {LastResultShortcutChoice::controlOption, "Ctrl+Alt+V · Ctrl+Alt+C"},
        {LastResultShortcutChoice::off, l10n::text("mac.shortcuts.hold.off", l10n::kAppTable)},
    };
    ASSERT_EQ(lasts.size(), kAllLastResultShortcutChoices.size());
    for (const auto& [choice, shown] : lasts) EXPECT_EQ(displayText(choice), shown);

    const std::vector<std::pair<HoldKeyChoice, std::optional<std::string>>> holds = {
        {HoldKeyChoice::rightOption, "Right Alt"},
        {HoldKeyChoice::rightCommand, "Right Super"},
        {HoldKeyChoice::fn, "Fn"},
        {HoldKeyChoice::off, std::nullopt},
    };
    ASSERT_EQ(holds.size(), kAllHoldKeyChoices.size());
    for (const auto& [choice, key] : holds) {
        EXPECT_EQ(holdKeyName(choice), key);
        if (key) {
            EXPECT_EQ(label(choice).rfind("Hold " + *key, 0), 0u) << label(choice);
        }
    }
}

// A settings file as the earlier builds wrote it reads as the same choices.
TEST(KeyChord, StoredChoicesOfAnEarlierBuildReadTheSame) {
    test::ScratchFolder folder;
    const std::filesystem::path file = folder.path() / "defaults.json";
    std::ofstream(file) << R"({
  "mac.shortcutDefaultsChecked": {"t": "bool", "v": true},
  "mac.holdChoice": {"t": "string", "v": "rightOption"},
  "mac.toggleChoice": {"t": "string", "v": "commandShift"},
  "mac.lastResultChoice": {"t": "string", "v": "controlOption"}
})";
    JsonFileUserDefaults defaults(file);
    EXPECT_EQ(storedHoldChoice(defaults, folder.path()), HoldKeyChoice::rightOption);
    EXPECT_EQ(storedToggleChoice(defaults, folder.path()), ToggleShortcutChoice::commandShift);
    EXPECT_EQ(storedLastResultChoice(defaults), LastResultShortcutChoice::controlOption);
    EXPECT_EQ(defaults.stringValue(kToggleChoiceKey), "commandShift") << "left as stored";
}

// No text a person reads carries another platform's key glyphs: every English text of every
// table, and every chord the choices show.
TEST(KeyChord, NoTextOrChordShowsAKeyGlyph) {
    // The four modifier glyphs of another platform's keyboards.
    const std::vector<std::string> glyphs = {"\u2318", "\u2303", "\u2325", "\u21e7"};
    auto check = [&](const std::string& where, const std::string& text) {
        for (const std::string& glyph : glyphs) {
            EXPECT_EQ(text.find(glyph), std::string::npos) << where << ": " << text;
        }
    };
    const char* resources = std::getenv("DOVRA_TEST_RESOURCES");
    ASSERT_NE(resources, nullptr);
    const std::filesystem::path english = std::filesystem::path(resources) / "localization" / "en";
    int tables = 0;
    for (const auto& entry : std::filesystem::directory_iterator(english)) {
        if (entry.path().extension() != ".json") continue;
        ++tables;
        const nlohmann::json table = nlohmann::json::parse(std::ifstream(entry.path()));
        for (const auto& [key, value] : table.items()) {
            const std::string where = entry.path().filename().string() + " " + key;
            check(where + " (key)", key);
            if (value.is_string()) check(where, value.get<std::string>());
        }
    }
    EXPECT_GE(tables, 3);
    for (auto choice : kAllToggleShortcutChoices) check("toggle", chordText(choice));
    for (auto choice : kAllLastResultShortcutChoices) check("last result", displayText(choice));
    for (auto choice : kAllHoldKeyChoices) {
        check("hold", label(choice));
        check("hold", holdKeyName(choice).value_or(""));
    }
}

}  // namespace
}  // namespace dovra
