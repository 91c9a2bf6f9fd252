#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// The modifiers of the paste-last (V) and copy-last (C) hot keys, or neither hot key.
enum class LastResultShortcutChoice { controlCommand, controlOption, off };

inline constexpr std::array<LastResultShortcutChoice, 3> kAllLastResultShortcutChoices = {
    LastResultShortcutChoice::controlCommand, LastResultShortcutChoice::controlOption,
    LastResultShortcutChoice::off};

inline constexpr std::uint32_t kPasteLastKeyCode = 9;  // V
inline constexpr std::uint32_t kCopyLastKeyCode = 8;   // C

std::string_view toString(LastResultShortcutChoice choice);
std::optional<LastResultShortcutChoice> lastResultShortcutChoiceFromString(std::string_view raw);
// Carbon-style mask; none for off (no hot key is registered).
std::optional<std::uint32_t> modifierMask(LastResultShortcutChoice choice);
// What the picker shows: both chords ("Ctrl+Super+V · Ctrl+Super+C"), or the localized "off".
std::string displayText(LastResultShortcutChoice choice);

}  // namespace dovra
