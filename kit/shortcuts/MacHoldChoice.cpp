/*
 * Maps a hold-key choice to its stored name, its localized label, its key code and its
 * availability. The stored name does double duty: it is matched when settings are read, and it
 * forms the end of the localization key.
 */
#include "shortcuts/MacHoldChoice.hpp"

#include "foundation/Localization.hpp"
#include "shortcuts/MacHoldKey.hpp"

namespace dovra {

std::string_view toString(MacHoldChoice choice) {
    switch (choice) {
        case MacHoldChoice::rightOption:
            return "rightOption";
        case MacHoldChoice::rightCommand:
            return "rightCommand";
        case MacHoldChoice::fn:
            return "fn";
        case MacHoldChoice::off:
            return "off";
    }
    return "off";
}

std::optional<MacHoldChoice> macHoldChoiceFromString(std::string_view raw) {
    for (auto choice : kAllMacHoldChoices) {
        if (toString(choice) == raw) {
            return choice;
        }
    }
    return std::nullopt;
}

std::string label(MacHoldChoice choice) {
    // fn gives the key "mac.shortcuts.hold.fn", so renaming a choice in toString needs a matching
    // change in the text table.
    return l10n::text("mac.shortcuts.hold." + std::string(toString(choice)), l10n::kAppTable);
}

std::optional<std::uint16_t> holdKeyCode(MacHoldChoice choice) {
    switch (choice) {
        case MacHoldChoice::rightOption:
            return MacHoldKey::kRightOption;
        case MacHoldChoice::rightCommand:
            return MacHoldKey::kRightCommand;
        case MacHoldChoice::fn:
            return MacHoldKey::kFunction;
        case MacHoldChoice::off:
            return std::nullopt;
    }
    return std::nullopt;
}

bool isAvailableOnDesktop(MacHoldChoice choice) {
    // Fn is left out because X11 never reports it. Off gives false as well, although it needs no
    // key.
    return choice == MacHoldChoice::rightOption || choice == MacHoldChoice::rightCommand;
}

}  // namespace dovra
