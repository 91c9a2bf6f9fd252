/*
 * Maps a toggle choice to its stored name, its modifier mask and its readable chord. The chord is
 * made from the mask, so the text shown and the keys registered from that mask agree.
 */
#include "shortcuts/ToggleShortcutChoice.hpp"
#include "shortcuts/KeyChord.hpp"
#include "shortcuts/KeyCode.hpp"

namespace dovra {

std::string_view toString(ToggleShortcutChoice choice) {
    switch (choice) {
        case ToggleShortcutChoice::controlOption:
            return "controlOption";
        case ToggleShortcutChoice::commandShift:
            return "commandShift";
        case ToggleShortcutChoice::controlShift:
            return "controlShift";
    }
    // A value outside the enum is treated as controlShift, here and in modifierMask.
    return "controlShift";
}

std::optional<ToggleShortcutChoice> toggleShortcutChoiceFromString(std::string_view raw) {
    for (auto choice : kAllToggleShortcutChoices) {
        if (toString(choice) == raw) {
            return choice;
        }
    }
    // Unknown text is reported, not replaced, which leaves the default to the caller.
    return std::nullopt;
}

std::uint32_t modifierMask(ToggleShortcutChoice choice) {
    switch (choice) {
        case ToggleShortcutChoice::controlOption:
            return keymask::kControl | keymask::kAlt;
        case ToggleShortcutChoice::commandShift:
            // 0x0100 | 0x0200 = 0x0300, or 768.
            return keymask::kSuper | keymask::kShift;
        case ToggleShortcutChoice::controlShift:
            return keymask::kControl | keymask::kShift;
    }
    return keymask::kControl | keymask::kShift;
}

std::string chordText(ToggleShortcutChoice choice) {
    // Calls the overload that takes a mask.
    return chordText(modifierMask(choice), "Space");
}

}  // namespace dovra
