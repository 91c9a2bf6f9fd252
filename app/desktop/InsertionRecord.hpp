#pragma once

#include "desktop/FocusedField.hpp"
#include "desktop/InsertProblem.hpp"
#include "foundation/Date.hpp"

#include <optional>
#include <string>

namespace dovra {

// The last verified insertion, which may be replaced by a revision or removed.
struct InsertionRecord {
    std::string accountID;
    FocusedField start;  // just before the paste: a caret, not secure
    FocusedField after;  // after the paste: exactly the expected text, caret behind it
    std::string text;
    Date at;

    bool operator==(const InsertionRecord&) const = default;
};

// What a guarded insertion did: a problem when nothing was pasted; start and after only when
// the paste was seen in the field.
struct InsertionOutcome {
    std::optional<InsertProblem> problem;
    std::optional<FocusedField> start;
    std::optional<FocusedField> after;

    bool operator==(const InsertionOutcome&) const = default;
};

struct ReplacementOutcome {
    std::optional<InsertProblem> problem;
    std::optional<FocusedField> after;  // when the revised text was seen in the field

    bool operator==(const ReplacementOutcome&) const = default;
};

}  // namespace dovra
