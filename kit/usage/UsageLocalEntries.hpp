#pragma once

#include "foundation/Date.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovra {

class HistoryStore;
class RecordingStore;

// One dictation, text operation or meeting recording kept on this device, as the usage list
// shows it.
struct UsageLocalEntry {
    enum class Origin { history, recording };

    std::string id;
    Date time;
    std::string text;
    std::string kind;        // a feature name, or ""
    std::int64_t chars = 0;  // Unicode scalar values of `text`
    Origin origin = Origin::history;

    UsageLocalEntry() = default;
    // Counts the characters of `text`.
    UsageLocalEntry(std::string id, Date time, std::string text, std::string kind, Origin origin);

    bool operator==(const UsageLocalEntry&) const = default;
};

// The local entries of a date range, newest first, a page at a time.
struct UsageLocalEntries {
    static constexpr std::size_t pageSize = 50;

    struct Result {
        std::vector<UsageLocalEntry> entries;
        bool more = false;  // entries beyond the page passed the filter

        bool operator==(const Result&) const = default;
    };

    // Every history entry, then every recording no longer being recorded (nor deleted by
    // sync) created in [from, to), kept when in range and not blank, newest first (history
    // before recordings at equal times), the first pageSize of them. Reads the stores afresh;
    // an unreadable recording is left out. Never throws for a store's sake.
    static Result load(HistoryStore& history, RecordingStore& recordings, Date from, Date to);
    // The filter, the order and the cut of load, on a given list with a given limit.
    static Result page(std::vector<UsageLocalEntry> entries, Date from, Date to, std::size_t limit);
    // from <= time < to, and the text not blank once white space and newlines are trimmed.
    static bool inRange(const UsageLocalEntry& entry, Date from, Date to);
};

}  // namespace dovra
