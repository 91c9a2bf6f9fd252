#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovra {

// The one way a key or key chord is written for people: the modifiers present in `modifiers`
// (keymask bits) as "Ctrl", "Alt", "Shift", "Super" in that order, then the key, joined by
// "+" ("Ctrl+Shift+Space"), as Linux desktops write their own shortcuts.
std::string chordText(std::uint32_t modifiers, std::string_view key);

}  // namespace dovra
