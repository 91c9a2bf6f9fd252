#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// One custom dictionary entry.
struct DictionaryTerm {
    std::string id;       // lower-case UUID when made here; a pulled term keeps the service's id
    std::string term;     // as the user wrote it, trimmed
    std::string aliases;  // other forms, as a rule separated by commas; may be empty

    bool operator==(const DictionaryTerm&) const = default;

    // `term`, or `term` TAB `aliases` when there are aliases.
    std::string promptLine() const;
    // The prompt line's length in UTF-16 code units plus one for its line break: what the entry
    // costs of a prompt budget.
    std::size_t promptCost() const;

    // The lines of `terms`, in order, joined by line feeds; an entry whose line would take the
    // total past `budget` (UTF-16 units, one more per line) is left out and later, shorter ones
    // may still fit.
    static std::string promptText(const std::vector<DictionaryTerm>& terms, std::size_t budget);

    // The form in which two terms are compared: trimmed, NFKC, lower-cased without a locale,
    // in NFC, so that equal keys mean canonically equal normalised terms.
    static std::string normalizedTerm(std::string_view term);

    // Equal in all three fields up to canonical equivalence.
    static bool sameEntry(const DictionaryTerm& a, const DictionaryTerm& b);
};

}  // namespace dovra
