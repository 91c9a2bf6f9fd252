#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dovra {

// The toggle shortcut: Space with one of three modifier pairs, as Carbon-style masks
// (command 256, shift 512, option 2048, control 4096) that the hot-key layer maps to X11
// (command → Super, option → Alt).
enum class MacToggleChoice { controlOption, commandShift, controlShift };

inline constexpr std::array<MacToggleChoice, 3> kAllMacToggleChoices = {
    MacToggleChoice::controlOption, MacToggleChoice::commandShift, MacToggleChoice::controlShift};

inline constexpr std::uint32_t kToggleKeyCode = 49;  // Space

// Shown by the menu, the home screen and the input settings; not localized.
inline constexpr std::array<std::string_view, 3> toggleShortcutGlyphs = {"⌃⌥Space", "⌘⇧Space",
                                                                         "⌃⇧Space"};

std::string_view toString(MacToggleChoice choice);
std::optional<MacToggleChoice> macToggleChoiceFromString(std::string_view raw);
std::uint32_t modifierMask(MacToggleChoice choice);
std::string_view glyphs(MacToggleChoice choice);

}  // namespace dovra
