#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dovra {

// What a text field showed at one moment. Positions count UTF-16 code units, as the
// accessibility layers report them once converted.
struct FieldSnapshot {
    std::string value;                   // the field's whole text; empty when secure
    std::int64_t selectionLocation = 0;  // start of the selection
    std::int64_t selectionLength = 0;    // 0 for a caret
    bool isSecure = false;               // a password field: nothing was read

    // What the field should show once `text` replaced the selection: the selection is
    // clamped into the value first, and the caret ends after the inserted text. A position
    // that splits a surrogate pair leaves U+FFFD for the broken half.
    FieldSnapshot afterInserting(std::string_view text) const;

    // Texts compare by canonical equivalence (a precomposed "é" equals "e" + U+0301).
    bool operator==(const FieldSnapshot& other) const;
};

}  // namespace dovra
