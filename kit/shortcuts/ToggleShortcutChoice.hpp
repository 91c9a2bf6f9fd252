#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "shortcuts/KeyCode.hpp"

namespace dovra {

// The toggle shortcut: Space with one of three modifier pairs, as Carbon-style masks
// (command 256, shift 512, option 2048, control 4096) that the hot-key layer maps to X11
// (command → Super, option → Alt).
enum class ToggleShortcutChoice { controlOption, commandShift, controlShift };

inline constexpr std::array<ToggleShortcutChoice, 3> kAllToggleShortcutChoices = {
    ToggleShortcutChoice::controlOption, ToggleShortcutChoice::commandShift,
    ToggleShortcutChoice::controlShift};

inline constexpr std::uint32_t kToggleKeyCode = keycode::kSpace;

std::string_view toString(ToggleShortcutChoice choice);
std::optional<ToggleShortcutChoice> toggleShortcutChoiceFromString(std::string_view raw);
std::uint32_t modifierMask(ToggleShortcutChoice choice);
// The chord as the menu, the home screen and the input settings show it ("Ctrl+Shift+Space").
std::string chordText(ToggleShortcutChoice choice);

}  // namespace dovra
