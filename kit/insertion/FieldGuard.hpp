#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "insertion/FieldSnapshot.hpp"

namespace dovra::FieldGuard {

// Why a text may only be copied. The raw value behind "insert.reason." is the message key.
enum class Reason {
    unreadable,
    secure,
    otherField,
    selectionChanged,
    textChanged,
    notOurInsertion
};

std::string_view toString(Reason reason);
std::optional<Reason> reasonFromString(std::string_view raw);

struct Insert {
    bool operator==(const Insert&) const = default;
};
struct CopyOnly {
    Reason reason;
    bool operator==(const CopyOnly&) const = default;
};
using Verdict = std::variant<CopyOnly, Insert>;

inline bool isInsert(const Verdict& verdict) { return std::holds_alternative<Insert>(verdict); }
// The reason of a copyOnly verdict; nullopt for insert.
inline std::optional<Reason> copyOnlyReason(const Verdict& verdict) {
    if (const auto* copyOnly = std::get_if<CopyOnly>(&verdict)) return copyOnly->reason;
    return std::nullopt;
}

// Whether a text may be pasted into the field that is focused now (`current`), given what the
// field showed when the operation started (`start`). Anything the user changed in between
// (other field, moved selection, edited text) turns the paste into a copy.
Verdict verdict(const std::optional<FieldSnapshot>& start,
                const std::optional<FieldSnapshot>& current, bool sameElement);

// Whether the field still shows exactly our last insertion (`expected`, as made by
// FieldSnapshot::afterInserting) with the caret right after it, so that it may be replaced
// or removed. Expected's selection length and secure flag play no part.
Verdict ownInsertionVerdict(const FieldSnapshot& expected,
                            const std::optional<FieldSnapshot>& current, bool sameElement);

}  // namespace dovra::FieldGuard
