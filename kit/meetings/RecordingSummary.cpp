/*
 * Derives a recording's index row from the full record and converts rows to and from JSON. Going
 * out, a row becomes an object and the list becomes compact text; coming back, the reader asks for
 * the same twelve keys, so a field added to one direction has to be added to the other. Nothing
 * here touches a file or keeps state between calls. The snippet is worked out when a row is built
 * from a record and afterwards travels as a plain string.
 */
#include "meetings/RecordingSummary.hpp"

#include "foundation/Text.hpp"

#include <nlohmann/json.hpp>

namespace dovra {
namespace {

// The length of the line break starting at `at`, or 0 when none starts there.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    // CR LF is one break of 2 bytes; the size is tested first, so a CR as the last byte counts as
    // 1.
    if (byte == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f') return 1;
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("\xC2\x85")) return 2;                                  // U+0085
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {  // U+2028/9
        return 3;
    }
    return 0;
}

}  // namespace

std::string firstNonEmptyLine(std::string_view text) {
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = lineBreakAt(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        // When `at` equals `start` the line is empty and is skipped. In "\n\nHi\nyo" the first two
        // breaks move `start` to 2 and the break at 4 returns "Hi". A line of spaces counts as
        // non-empty.
        if (at > start) return std::string(text.substr(start, at - start));
        at += length;
        start = at;
    }
    // The last line has no break after it. If the text is empty or ends in a break, `start` equals
    // the size and substr gives an empty string rather than throwing.
    return std::string(text.substr(start));
}

std::string RecordingSummary::snippetOf(const Recording& recording) {
    std::string source;
    if (recording.minutes) {
        source = recording.minutes->text;
    } else if (!recording.transcript.empty()) {
        // Chosen by not being empty, so a transcript of nothing but line breaks still wins over
        // the part text and gives an empty snippet.
        source = recording.transcript;
    } else {
        source = recording.partText();
    }
    return prefixGraphemes(firstNonEmptyLine(source), snippetLength);
}

// The row is a snapshot: it does not follow later changes to the record and must be built again
// after them.
RecordingSummary::RecordingSummary(const Recording& recording)
    : id(recording.id),
      title(recording.title),
      createdAt(recording.createdAt),
      durationMs(recording.durationMs()),
      state(recording.state),
      source(recording.source),
      hasAudio(recording.hasAudio()),
      hasTranscript(recording.hasTranscript()),
      hasMinutes(recording.minutes.has_value()),
      audioExpired(recording.audioExpired),
      snippet(snippetOf(recording)),
      pending(recording.job.has_value()) {}

RecordingSummary recordingSummaryFromJson(const Json& object) {
    if (!object.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", "an index row is not an object");
    }
    RecordingSummary summary;
    summary.id = requireField<std::string>(object, "id");
    summary.title = requireField<std::string>(object, "title");
    summary.createdAt = requireField<Date>(object, "createdAt");
    summary.durationMs = requireField<std::int64_t>(object, "durationMs");
    summary.state = recordingStateField(object, "state");
    summary.source = recordingSourceField(object, "source");
    summary.hasAudio = requireField<bool>(object, "hasAudio");
    summary.hasTranscript = requireField<bool>(object, "hasTranscript");
    summary.hasMinutes = requireField<bool>(object, "hasMinutes");
    summary.audioExpired = requireField<bool>(object, "audioExpired");
    summary.snippet = requireField<std::string>(object, "snippet");
    summary.pending = requireField<bool>(object, "pending");
    return summary;
}

std::vector<RecordingSummary> recordingSummariesFromJson(const Json& array) {
    if (!array.is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, "", "the index is not an array");
    }
    std::vector<RecordingSummary> summaries;
    summaries.reserve(array.size());
    // A throw from one row leaves the function, and the rows gathered so far are dropped with it.
    for (const Json& row : array) summaries.push_back(recordingSummaryFromJson(row));
    return summaries;
}

OrderedJson toOrderedJson(const RecordingSummary& summary) {
    OrderedJson object = OrderedJson::object();
    object["id"] = summary.id;
    object["title"] = summary.title;
    object["createdAt"] = orderedDate(summary.createdAt);
    object["durationMs"] = summary.durationMs;
    object["state"] = toString(summary.state);
    object["source"] = toString(summary.source);
    object["hasAudio"] = summary.hasAudio;
    object["hasTranscript"] = summary.hasTranscript;
    object["hasMinutes"] = summary.hasMinutes;
    object["audioExpired"] = summary.audioExpired;
    object["snippet"] = summary.snippet;
    object["pending"] = summary.pending;
    return object;
}

std::string recordingSummariesJsonText(const std::vector<RecordingSummary>& summaries) {
    // Starts as an explicit array so that an empty list is not written as null, which
    // recordingSummariesFromJson would refuse.
    OrderedJson array = OrderedJson::array();
    for (const RecordingSummary& summary : summaries) array.push_back(toOrderedJson(summary));
    return compactText(array);
}

}  // namespace dovra
