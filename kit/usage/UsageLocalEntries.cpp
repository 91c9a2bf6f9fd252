/*
 * Merges the history and the recordings kept on the device into one page of entries. load gathers
 * from both stores, then page filters, sorts and cuts the list. A failure in one store, or in a
 * single recording, leaves out only what it concerns. History must be added before recordings,
 * because the stable sort keeps that order at equal times.
 */
#include "usage/UsageLocalEntries.hpp"

#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "meetings/RecordingSummary.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/HistoryStore.hpp"
#include "usage/UsageFeature.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace dovra {

// `chars` counts the member `text`, not the parameter, which has been moved from by then. Members
// are initialized in declaration order, so `text` must stay declared before `chars`.
UsageLocalEntry::UsageLocalEntry(std::string entryID, Date created, std::string entryText,
                                 std::string entryKind, Origin entryOrigin)
    : id(std::move(entryID)),
      time(created),
      text(std::move(entryText)),
      kind(std::move(entryKind)),
      chars(static_cast<std::int64_t>(scalarCount(text))),
      origin(entryOrigin) {}

// The end is exclusive, so an entry on the border of two adjoining ranges falls only in the later
// one.
bool UsageLocalEntries::inRange(const UsageLocalEntry& entry, Date from, Date to) {
    return from <= entry.time && entry.time < to && !trimWhitespacesAndNewlines(entry.text).empty();
}

UsageLocalEntries::Result UsageLocalEntries::page(std::vector<UsageLocalEntry> entries, Date from,
                                                  Date to, std::size_t limit) {
    Result result;
    std::erase_if(entries, [&](const UsageLocalEntry& entry) { return !inRange(entry, from, to); });
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const UsageLocalEntry& a, const UsageLocalEntry& b) { return a.time > b.time; });
    // With a limit of 50, exactly 50 entries leave `more` false and 51 set it.
    if (entries.size() > limit) {
        entries.resize(limit);
        result.more = true;
    }
    result.entries = std::move(entries);
    return result;
}

UsageLocalEntries::Result UsageLocalEntries::load(HistoryStore& history, RecordingStore& recordings,
                                                  Date from, Date to) {
    std::vector<UsageLocalEntry> entries;
    ignoringFailure("usage entries: the history", [&] {
        // Entries added before a failure stay in the list.
        for (const HistoryEntry& entry : history.entries()) {
            entries.emplace_back(entry.id, entry.createdAt, entry.text,
                                 UsageFeature::forHistoryKind(entry.source),
                                 UsageLocalEntry::Origin::history);
        }
    });
    std::vector<RecordingSummary> summaries;
    ignoringFailure("usage entries: the recordings", [&] { summaries = recordings.summaries(); });
    for (const RecordingSummary& summary : summaries) {
        // Recordings outside the range are never opened.
        if (!(from <= summary.createdAt && summary.createdAt < to)) continue;
        if (summary.state == RecordingState::recording) continue;
        std::optional<Recording> recording;
        ignoringFailure("usage entries: a recording",
                        [&] { recording = recordings.load(summary.id); });
        // The state is tested again because the recording may have changed since the summaries
        // were read; the sync deletion is tested only here.
        if (!recording || recording->syncDeleted || recording->state == RecordingState::recording) {
            continue;
        }
        // Without a full transcript the text of the parts stands in; if that is blank too, page
        // drops the entry.
        std::string text =
            recording->transcript.empty() ? recording->partText() : recording->transcript;
        entries.emplace_back(recording->id, recording->createdAt, std::move(text),
                             UsageFeature::forRecordingSource(recording->source),
                             UsageLocalEntry::Origin::recording);
    }
    // Applies the range again, now to the creation time of the opened recording rather than that
    // of its summary.
    return page(std::move(entries), from, to, pageSize);
}

}  // namespace dovra
