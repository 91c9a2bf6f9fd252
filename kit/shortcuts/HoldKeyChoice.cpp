/*
 * Maps each hold key choice to its stored name, its localized label, its display name and its key
 * code. toString() is the base for both reading a stored name back and building the label's key,
 * so changing a spelling there affects saved settings and translations together.
 */
#include "shortcuts/HoldKeyChoice.hpp"

#include "foundation/Localization.hpp"
#include "shortcuts/HoldKey.hpp"
#include "shortcuts/KeyChord.hpp"

namespace dovra {

std::string_view toString(HoldKeyChoice choice) {
    switch (choice) {
        case HoldKeyChoice::rightOption:
            return "rightOption";
        case HoldKeyChoice::rightCommand:
            return "rightCommand";
        case HoldKeyChoice::fn:
            return "fn";
        case HoldKeyChoice::off:
            return "off";
    }
    // Reached only by a value outside the enumerators, which then reads as off.
    return "off";
}

// Compares against toString() for each choice, so both directions share one spelling. The match is
// exact, case included.
std::optional<HoldKeyChoice> holdKeyChoiceFromString(std::string_view raw) {
    for (auto choice : kAllHoldKeyChoices) {
        if (toString(choice) == raw) {
            return choice;
        }
    }
    return std::nullopt;
}

std::string label(HoldKeyChoice choice) {
    // The stored name ends the lookup key: fn asks for "mac.shortcuts.hold.fn".
    return l10n::text("mac.shortcuts.hold." + std::string(toString(choice)), l10n::kAppTable);
}

std::optional<std::string> holdKeyName(HoldKeyChoice choice) {
    switch (choice) {
        case HoldKeyChoice::rightOption:
            // No modifier bits, so chordText() returns the key name alone, without a "+".
            return chordText(0, "Right Alt");
        case HoldKeyChoice::rightCommand:
            return chordText(0, "Right Super");
        case HoldKeyChoice::fn:
            return chordText(0, "Fn");
        case HoldKeyChoice::off:
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> holdKeyCode(HoldKeyChoice choice) {
    switch (choice) {
        case HoldKeyChoice::rightOption:
            return keycode::kRightAlt;
        case HoldKeyChoice::rightCommand:
            return keycode::kRightSuper;
        case HoldKeyChoice::fn:
            return keycode::kFunction;
        case HoldKeyChoice::off:
            return std::nullopt;
    }
    return std::nullopt;
}

// These are the two keys whose state HoldKey::isDown() can read; fn has a key code but no answer
// there.
bool isAvailableOnDesktop(HoldKeyChoice choice) {
    return choice == HoldKeyChoice::rightOption || choice == HoldKeyChoice::rightCommand;
}

}  // namespace dovra
