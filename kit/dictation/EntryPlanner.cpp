/*
 * Chooses how a dictation is entered, from the keyboard or inside the app, and converts the in-app
 * reasons to raw words and back. The route tests its facts in a fixed order and the first match
 * wins. Both conversions scan one table, so a new reason needs a row there too.
 */
#include "dictation/EntryPlanner.hpp"

#include <array>
#include <utility>

namespace dovra {

namespace {

constexpr std::array<std::pair<InAppReason, std::string_view>, 4> kReasons = {{
    {InAppReason::secureField, "secureField"},
    {InAppReason::unsupportedHost, "unsupportedHost"},
    {InAppReason::hardwareKeyboard, "hardwareKeyboard"},
    {InAppReason::keyboardHidden, "keyboardHidden"},
}};

}  // namespace

std::string_view rawValue(InAppReason reason) {
    for (const auto& [value, raw] : kReasons) {
        if (value == reason) return raw;
    }
    // Reached only by a value without a row in the table.
    return "keyboardHidden";
}

std::optional<InAppReason> inAppReasonFromRaw(std::string_view raw) {
    for (const auto& [value, name] : kReasons) {
        if (name == raw) return value;
    }
    return std::nullopt;
}

// A secure field wins even over an active keyboard with its session on. An attached hardware
// keyboard matters only when the custom keyboard is not active.
InputEntryRoute EntryPlanner::route(const InputEntryFacts& facts) {
    if (facts.isSecureField) return InputEntryRoute::inAppRecord(InAppReason::secureField);
    if (!facts.hostAllowsCustomKeyboard) {
        return InputEntryRoute::inAppRecord(InAppReason::unsupportedHost);
    }
    if (facts.keyboardIsActive) {
        return facts.sessionIsOn ? InputEntryRoute::keyboardStart()
                                 : InputEntryRoute::keyboardNeedsSession();
    }
    if (facts.hardwareKeyboardAttached) {
        return InputEntryRoute::inAppRecord(InAppReason::hardwareKeyboard);
    }
    return InputEntryRoute::inAppRecord(InAppReason::keyboardHidden);
}

}  // namespace dovra
