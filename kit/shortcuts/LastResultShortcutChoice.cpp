/*
 * Ties each choice of hot-key modifiers to its stored name, its key mask and its picker text. A
 * stored name is read back by comparing it with toString, so the spelling is kept in one place for
 * both directions. The picker text is built from the mask, so the chords shown follow any change
 * to the mask.
 */
#include "shortcuts/LastResultShortcutChoice.hpp"
#include "shortcuts/KeyChord.hpp"
#include "shortcuts/KeyCode.hpp"

#include "foundation/Localization.hpp"

namespace dovra {

std::string_view toString(LastResultShortcutChoice choice) {
    switch (choice) {
        case LastResultShortcutChoice::controlCommand:
            return "controlCommand";
        case LastResultShortcutChoice::controlOption:
            return "controlOption";
        case LastResultShortcutChoice::off:
            return "off";
    }
    return "off";
}

std::optional<LastResultShortcutChoice> lastResultShortcutChoiceFromString(std::string_view raw) {
    // The match is exact, case included: "Off" gives nullopt, and the caller picks the default.
    for (auto choice : kAllLastResultShortcutChoices) {
        if (toString(choice) == raw) {
            return choice;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> modifierMask(LastResultShortcutChoice choice) {
    switch (choice) {
        case LastResultShortcutChoice::controlCommand:
            // 0x1000 | 0x0100 = 0x1100, shown as "Ctrl+Super".
            return keymask::kControl | keymask::kSuper;
        case LastResultShortcutChoice::controlOption:
            return keymask::kControl | keymask::kAlt;
        case LastResultShortcutChoice::off:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string displayText(LastResultShortcutChoice choice) {
    // An empty mask means off.
    if (const auto mask = modifierMask(choice)) {
        return chordText(*mask, "V") + " · " + chordText(*mask, "C");
    }
    return l10n::text("mac.shortcuts.hold.off", l10n::kAppTable);
}

}  // namespace dovra
