#pragma once

#include <optional>
#include <string_view>
#include <variant>

namespace dovra {

// What is known about the text entry at hand when a dictation is asked for.
struct InputEntryFacts {
    bool keyboardIsActive = false;  // the custom keyboard is the active input
    bool isSecureField = false;
    bool hardwareKeyboardAttached = false;
    bool hostAllowsCustomKeyboard = false;
    bool sessionIsOn = false;  // the keyboard's dictation session is running

    bool operator==(const InputEntryFacts&) const = default;
};

// Why a dictation is recorded inside the application instead of through the keyboard.
enum class InAppReason { secureField, unsupportedHost, hardwareKeyboard, keyboardHidden };

// "secureField", "unsupportedHost", "hardwareKeyboard", "keyboardHidden".
std::string_view rawValue(InAppReason reason);
std::optional<InAppReason> inAppReasonFromRaw(std::string_view raw);

struct InputEntryRoute {
    struct InAppRecord {
        InAppReason reason;
        bool operator==(const InAppRecord&) const = default;
    };
    struct KeyboardStart {
        bool operator==(const KeyboardStart&) const = default;
    };
    struct KeyboardNeedsSession {
        bool operator==(const KeyboardNeedsSession&) const = default;
    };

    std::variant<InAppRecord, KeyboardStart, KeyboardNeedsSession> value;

    static InputEntryRoute inAppRecord(InAppReason reason) { return {InAppRecord{reason}}; }
    static InputEntryRoute keyboardStart() { return {KeyboardStart{}}; }
    static InputEntryRoute keyboardNeedsSession() { return {KeyboardNeedsSession{}}; }
    bool operator==(const InputEntryRoute&) const = default;
};

// How a dictation starts from the entry at hand: a secure field or a host without custom
// keyboards always records in the application; an active keyboard starts (or first needs its
// session); otherwise the application records, naming why.
struct EntryPlanner {
    EntryPlanner() = delete;
    static InputEntryRoute route(const InputEntryFacts& facts);
};

}  // namespace dovra
