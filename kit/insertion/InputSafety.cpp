/*
 * Two stateless checks for text insertion: one compares a finished operation with the current one,
 * the other cuts the selection out of a snapshot, converting the UTF-8 value to UTF-16 because the
 * positions count in those units.
 */
#include "insertion/InputSafety.hpp"

#include "foundation/Text.hpp"
#include "insertion/FieldSnapshot.hpp"

#include <unicode/unistr.h>

namespace dovra::InputSafety {

bool mayInsert(const Uuid& operationID, const std::optional<Uuid>& currentOperationID,
               bool accountOpen, bool lockedOrAsleep) {
    return currentOperationID && *currentOperationID == operationID && accountOpen &&
           !lockedOrAsleep;
}

std::optional<std::string> selectedText(const FieldSnapshot& field) {
    if (field.isSecure || field.selectionLocation < 0 || field.selectionLength <= 0) {
        return std::nullopt;
    }
    const auto value = icu::UnicodeString::fromUTF8(field.value);
    const auto units = static_cast<std::int64_t>(value.length());
    // Subtracting instead of adding location and length avoids overflow: with 10 units and
    // location 8, a length of 3 exceeds the 2 left.
    if (field.selectionLocation > units ||
        field.selectionLength > units - field.selectionLocation) {
        return std::nullopt;
    }
    std::string selected;
    value
        .tempSubString(static_cast<int32_t>(field.selectionLocation),
                       static_cast<int32_t>(field.selectionLength))
        .toUTF8String(selected);
    if (trimWhitespacesAndNewlines(selected).empty()) {
        return std::nullopt;
    }
    return selected;
}

}  // namespace dovra::InputSafety
