/*
 * Writes a key chord as text, with modifier names in a fixed order before the key, whatever the
 * order of the bits: Shift and Ctrl with "K" give "Ctrl+Shift+K". Bits outside the four listed
 * masks add nothing.
 */
#include "shortcuts/KeyChord.hpp"

#include <array>
#include <utility>

#include "shortcuts/KeyCode.hpp"

namespace dovra {

std::string chordText(std::uint32_t modifiers, std::string_view key) {
    static constexpr std::array<std::pair<std::uint32_t, std::string_view>, 4> kNames = {{
        {keymask::kControl, "Ctrl"},
        {keymask::kAlt, "Alt"},
        {keymask::kShift, "Shift"},
        {keymask::kSuper, "Super"},
    }};
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if ((modifiers & bit) != 0) {
            text.append(name);
            text.push_back('+');
        }
    }
    text.append(key);
    return text;
}

}  // namespace dovra
