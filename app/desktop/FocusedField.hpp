#pragma once

#include "desktop/AccessibleRef.hpp"
#include "insertion/FieldSnapshot.hpp"

namespace dovra {

// A text field as read through the accessibility bus, positions in UTF-16 code units.
struct FocusedField {
    AccessibleRef element;
    FieldSnapshot snapshot;
    int processID = 0;

    bool operator==(const FocusedField&) const = default;
};

}  // namespace dovra
