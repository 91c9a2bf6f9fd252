#pragma once

#include <optional>
#include <string>

#include "foundation/Uuid.hpp"

namespace dovra {

struct FieldSnapshot;

// Checks of the text-insertion path.
namespace InputSafety {

// A finished dictation may be inserted only while it is still the current operation, the
// account is open and the screen is neither locked nor asleep.
bool mayInsert(const Uuid& operationID, const std::optional<Uuid>& currentOperationID,
               bool accountOpen, bool lockedOrAsleep);

// The selected text of a field (positions in UTF-16 units), unchanged; nothing for a secure
// field, an empty or out-of-range selection, or one holding only white space and line breaks.
std::optional<std::string> selectedText(const FieldSnapshot& field);

}  // namespace InputSafety
}  // namespace dovra
