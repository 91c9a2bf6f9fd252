#pragma once

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace dovra {

// One delivered dictation or finished text operation. Equality compares all five fields; the
// id is its identity in lists.
struct HistoryEntry {
    std::string id;
    std::string text;
    Date createdAt;
    std::string source;
    std::optional<std::string> heardText;

    HistoryEntry() = default;
    // Takes every field unchanged, except that a heard text that is blank once whitespace and
    // newlines are trimmed from both ends becomes absent (a non-blank one stays untrimmed).
    HistoryEntry(std::string id, std::string text, Date createdAt, std::string source,
                 std::optional<std::string> heardText = std::nullopt);

    // Whether the heard text is present and, trimmed, is not canonically equal to the trimmed
    // text: only then is it worth showing beside the text.
    bool heardTextDiffers() const;

    bool operator==(const HistoryEntry&) const = default;
};

// The stored form: {"id", "text", "createdAt" (seconds since 2001), "source", "heardText"
// (left out when absent)}.
Json toJson(const HistoryEntry& entry);
// Strict in "id", "text" and "createdAt" (absent, null or of another type throws JsonError);
// tolerant only in a missing "source" (read as "dictation") and a missing or blank
// "heardText" (read as absent).
HistoryEntry historyEntryFromJson(const Json& object);

// A JSON array of entries in list order, and back; one bad entry makes the whole array throw.
Json historyEntriesToJson(const std::vector<HistoryEntry>& entries);
std::vector<HistoryEntry> historyEntriesFromJson(const Json& array);
// dumpSorted(historyEntriesToJson(entries)), byte for byte, without building the JSON tree:
// the history is rewritten whole on every change. Throws JsonError for a date that is not
// finite.
std::string historyEntriesJsonText(const std::vector<HistoryEntry>& entries);

}  // namespace dovra
