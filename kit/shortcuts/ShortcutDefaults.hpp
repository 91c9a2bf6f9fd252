#pragma once

#include <filesystem>

#include "shortcuts/HoldKeyChoice.hpp"
#include "shortcuts/LastResultShortcutChoice.hpp"
#include "shortcuts/ToggleShortcutChoice.hpp"

namespace dovra {

class UserDefaults;

// The stored shortcut choices. A stored text that is no choice reads as the default and
// stays stored unchanged.
namespace ShortcutDefaults {

inline constexpr std::string_view kHoldChoiceKey = "mac.holdChoice";
inline constexpr std::string_view kToggleChoiceKey = "mac.toggleChoice";
inline constexpr std::string_view kLastResultChoiceKey = "mac.lastResultChoice";
inline constexpr std::string_view kCheckedKey = "mac.shortcutDefaultsChecked";

// Both run the one-time migration first, with `appDirectory`/accounts as the accounts folder.
HoldKeyChoice storedHoldChoice(UserDefaults& defaults, const std::filesystem::path& appDirectory);
ToggleShortcutChoice storedToggleChoice(UserDefaults& defaults,
                                        const std::filesystem::path& appDirectory);
LastResultShortcutChoice storedLastResultChoice(const UserDefaults& defaults);

// Once per defaults domain: an installation that shows earlier use (an accounts folder, or a
// saved recording-panel size or placement) keeps the old defaults, right Option and
// Control-Option-Space, wherever no choice is stored yet.
void migrateShortcutDefaults(UserDefaults& defaults, const std::filesystem::path& accountsFolder);

}  // namespace ShortcutDefaults
}  // namespace dovra
