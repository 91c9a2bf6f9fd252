#pragma once

#include "desktop/AccessibleRef.hpp"
#include "desktop/FocusedField.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

struct RunningApplication;

// The focused element of the front application.
struct FocusedElement {
    int processID = 0;                     // the element's process, else the front application's
    std::optional<AccessibleRef> window;   // the front application's active window
    std::optional<AccessibleRef> element;  // the focused object
    bool isSecure = false;                 // a password field
    std::optional<bool> isTextEntry;       // absent when the role cannot be read
    std::optional<FocusedField> field;     // present when text and selection are readable
    bool isTerminal = false;               // the element is a terminal: paste with Ctrl+Shift+V

    bool operator==(const FocusedElement&) const = default;
};

// Every reading answers nothing when accessibility is not trusted (isAccessibilityTrusted).
// Calls to the bus wait at most 0.5 s each.
std::optional<FocusedElement> readFocusedElement();
// The same, read just after `lastSeenFront` was: the front application is taken from it
// while its window is still the active one (frontApplicationAgain).
std::optional<FocusedElement> readFocusedElement(
    const std::optional<RunningApplication>& lastSeenFront);
std::optional<FocusedField> readFocusedField();
// Only whether the focused element of `front` is a terminal (its role alone, without its
// text): what the paste needs to pick its keys. Trust is the caller's to check.
std::optional<bool> focusedElementIsTerminal(const std::optional<RunningApplication>& front);
std::optional<FocusedField> readTextField(const AccessibleRef& element);
bool isSecureTextField(const AccessibleRef& element);
std::optional<bool> textEntryState(const AccessibleRef& element);

// Selects `length` UTF-16 units from `location` in a text element (a caret for length 0).
bool writeSelection(const AccessibleRef& element, std::int64_t location, std::int64_t length);

// Fields of every application are exposed once the desktop's accessibility switch is on, so
// there is nothing to prepare per application; kept as the callers' hook.
void prepareAccessibility(const std::optional<RunningApplication>& application);
void setEnhancedUserInterface(const std::optional<RunningApplication>& application);
void restoreEnhancedUserInterface();

// Offsets on the accessibility bus count code points; ours count UTF-16 units.
std::int64_t utf16OffsetOfCodePoint(std::string_view utf8, std::int64_t codePoints);
std::int64_t codePointOffsetOfUtf16(std::string_view utf8, std::int64_t utf16Units);

}  // namespace dovra
