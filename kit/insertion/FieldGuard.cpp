/*
 * Decides whether text may go into a field or may only be copied, by comparing snapshots of the
 * field. Both verdict functions pass the current field through elementVerdict before they compare
 * its contents. The first test that fails supplies the reason, so the order of the tests decides
 * what is reported.
 */
#include "insertion/FieldGuard.hpp"

#include "foundation/Text.hpp"

#include <array>
#include <utility>

namespace dovra::FieldGuard {
namespace {

// Both conversions read this table. A new Reason needs a row here and a larger array size; without
// a row toString returns empty text.
constexpr std::array<std::pair<Reason, std::string_view>, 6> kReasons{{
    {Reason::unreadable, "unreadable"},
    {Reason::secure, "secure"},
    {Reason::otherField, "otherField"},
    {Reason::selectionChanged, "selectionChanged"},
    {Reason::textChanged, "textChanged"},
    {Reason::notOurInsertion, "notOurInsertion"},
}};

// A different element or a secure one: secure wins, so the message never hints that a
// password field was merely "another field".
std::optional<Verdict> elementVerdict(const FieldSnapshot& current, bool sameElement) {
    if (current.isSecure) return CopyOnly{Reason::secure};
    if (!sameElement) return CopyOnly{Reason::otherField};
    return std::nullopt;
}

}  // namespace

std::string_view toString(Reason reason) {
    for (const auto& [candidate, raw] : kReasons) {
        if (candidate == reason) return raw;
    }
    return {};
}

std::optional<Reason> reasonFromString(std::string_view raw) {
    for (const auto& [reason, candidate] : kReasons) {
        if (candidate == raw) return reason;
    }
    return std::nullopt;
}

Verdict verdict(const std::optional<FieldSnapshot>& start,
                const std::optional<FieldSnapshot>& current, bool sameElement) {
    if (!start || !current) return CopyOnly{Reason::unreadable};
    // elementVerdict sees only the current field, so one that was secure at the start is refused
    // here, even if it no longer is.
    if (start->isSecure) return CopyOnly{Reason::secure};
    if (auto refused = elementVerdict(*current, sameElement)) return *refused;
    // Tested before the text, so when both have changed the reason is selectionChanged.
    if (current->selectionLocation != start->selectionLocation ||
        current->selectionLength != start->selectionLength) {
        return CopyOnly{Reason::selectionChanged};
    }
    if (canonicallyEqual(current->value, start->value)) return Insert{};
    return CopyOnly{Reason::textChanged};
}

Verdict ownInsertionVerdict(const FieldSnapshot& expected,
                            const std::optional<FieldSnapshot>& current, bool sameElement) {
    if (!current) return CopyOnly{Reason::unreadable};
    if (auto refused = elementVerdict(*current, sameElement)) return *refused;
    // After "abc" is inserted at 2, the expected location is 5, so the caret must be at 5 with
    // nothing selected.
    if (current->selectionLength == 0 && current->selectionLocation == expected.selectionLocation &&
        canonicallyEqual(current->value, expected.value)) {
        return Insert{};
    }
    return CopyOnly{Reason::notOurInsertion};
}

}  // namespace dovra::FieldGuard
