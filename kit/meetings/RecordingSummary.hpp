#pragma once

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"
#include "meetings/Recording.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// One row of the recordings index: enough to list, sort and badge a recording without opening
// it. Always made from a Recording; read and written as strictly as the records.
struct RecordingSummary {
    static constexpr std::size_t snippetLength = 120;  // user-perceived characters

    std::string id;
    std::string title;
    Date createdAt;
    std::int64_t durationMs = 0;
    RecordingState state = RecordingState::recording;
    RecordingSource source = RecordingSource::recording;
    bool hasAudio = false;
    bool hasTranscript = false;
    bool hasMinutes = false;
    bool audioExpired = false;
    std::string snippet;
    bool pending = false;

    RecordingSummary() = default;
    explicit RecordingSummary(const Recording& recording);

    // The first non-empty line of the minutes (when there are minutes, even empty ones), else of
    // the transcript, else of the part text, cut to its first 120 user-perceived characters.
    static std::string snippetOf(const Recording& recording);

    bool operator==(const RecordingSummary&) const = default;
};

// The first non-empty line of `text`, lines ending at LF, VT, FF, CR, CR LF, U+0085, U+2028 or
// U+2029; empty when there is none.
std::string firstNonEmptyLine(std::string_view text);

RecordingSummary recordingSummaryFromJson(const Json& object);
// A JSON array of rows; one unreadable row makes the whole list unreadable.
std::vector<RecordingSummary> recordingSummariesFromJson(const Json& array);
OrderedJson toOrderedJson(const RecordingSummary& summary);
std::string recordingSummariesJsonText(const std::vector<RecordingSummary>& summaries);

}  // namespace dovra
