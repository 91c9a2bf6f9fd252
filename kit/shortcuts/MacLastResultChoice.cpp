/*
 * Maps a paste-last and copy-last modifier choice to its stored name, its numeric mask and its
 * picker text. The masks and the chord texts are written out separately here, so a change to one
 * needs the same change in the other.
 */
#include "shortcuts/MacLastResultChoice.hpp"

#include "foundation/Localization.hpp"

namespace dovra {

std::string_view toString(MacLastResultChoice choice) {
    switch (choice) {
        case MacLastResultChoice::controlCommand:
            return "controlCommand";
        case MacLastResultChoice::controlOption:
            return "controlOption";
        case MacLastResultChoice::off:
            return "off";
    }
    return "off";
}

std::optional<MacLastResultChoice> macLastResultChoiceFromString(std::string_view raw) {
    // Comparing with toString keeps reading and writing on the same names; unknown text gives
    // nullopt.
    for (auto choice : kAllMacLastResultChoices) {
        if (toString(choice) == raw) {
            return choice;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> modifierMask(MacLastResultChoice choice) {
    switch (choice) {
        case MacLastResultChoice::controlCommand:
            // Control 4096 + command 256.
            return 4352;
        case MacLastResultChoice::controlOption:
            // Control 4096 + option 2048.
            return 6144;
        case MacLastResultChoice::off:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string displayText(MacLastResultChoice choice) {
    switch (choice) {
        case MacLastResultChoice::controlCommand:
            return "⌃⌘V · ⌃⌘C";
        case MacLastResultChoice::controlOption:
            return "⌃⌥V · ⌃⌥C";
        case MacLastResultChoice::off:
            // Off has no chord, so it leaves the switch for the localized text.
            break;
    }
    return l10n::text("mac.shortcuts.hold.off", l10n::kAppTable);
}

}  // namespace dovra
