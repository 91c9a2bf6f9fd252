/*
 * Converts recordings to JSON and back, and derives texts and totals from their parts. Reading
 * goes top down: recordingFromJson reads its own fields and hands nested records to the readers of
 * parts, cues, minutes and jobs, where a record of the wrong shape or an unknown enum name throws
 * JsonError and abandons the whole recording. Writing mirrors that path with ordered objects, so
 * the order of assignments is the order of keys, and unset optional members are left out. A field
 * added to a record therefore has to be added to both its reader and its writer.
 */
#include "meetings/Recording.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace dovra {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

// The value itself stays out of the message, which may be logged.
[[noreturn]] void unknownValue(std::string_view key) {
    throw JsonError(JsonError::Kind::invalidData, std::string(key), "not a known value");
}

void requireObject(const Json& object, std::string_view what) {
    if (!object.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", std::string(what) + " is not an object");
    }
}

// A required array member, each element read by `read`.
template <class T, class Read>
std::vector<T> requireArray(const Json& object, std::string_view key, Read read) {
    const Json* member = findMember(object, key);
    // Null counts as absent, but an empty array is valid and gives an empty vector.
    if (member == nullptr || member->is_null()) {
        throw JsonError(JsonError::Kind::missingKey, std::string(key), "absent");
    }
    if (!member->is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, std::string(key),
                        std::string("expected an array, found ") + member->type_name());
    }
    std::vector<T> items;
    items.reserve(member->size());
    // An exception from one element leaves the function, so a bad element fails the whole array
    // and is never skipped.
    for (const Json& element : *member) items.push_back(read(element));
    return items;
}

// An optional member holding a record: missing or null is none, anything else must read.
template <class T, class Read>
std::optional<T> optionalRecord(const Json& object, std::string_view key, Read read) {
    const Json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) return std::nullopt;
    return read(*member);
}

// The parts that count as speech: not marked as without speech and with text.
template <class Each>
void forSpokenParts(const std::vector<RecordingPart>& parts, Each each) {
    // Keeps the order of the parts. Only emptiness is tested, so a part holding just white space
    // still counts as speech.
    for (const RecordingPart& part : parts) {
        if (!part.noSpeech && !part.text.empty()) each(part);
    }
}

}  // namespace

const char* toString(RecordingState state) {
    switch (state) {
        case RecordingState::recording:
            return "recording";
        case RecordingState::processing:
            return "processing";
        case RecordingState::ready:
            return "ready";
        case RecordingState::failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators. Without a default label in the switch,
    // compilers can warn when a new state has no case.
    return "failed";
}

const char* toString(RecordingSource source) {
    switch (source) {
        case RecordingSource::recording:
            return "recording";
        case RecordingSource::imported:
            return "imported";
        case RecordingSource::cloud:
            return "cloud";
    }
    return "recording";
}

const char* toString(RecordingExportKind kind) {
    return kind == RecordingExportKind::minutes ? "minutes" : "transcript";
}

// Compares against toString, so the spelling lives in one place. A new state has to join this list
// too, or its written name will not read back. Matching is exact, including case.
std::optional<RecordingState> recordingStateFromString(std::string_view text) {
    for (RecordingState state : {RecordingState::recording, RecordingState::processing,
                                 RecordingState::ready, RecordingState::failed}) {
        if (text == toString(state)) return state;
    }
    return std::nullopt;
}

std::optional<RecordingSource> recordingSourceFromString(std::string_view text) {
    for (RecordingSource source :
         {RecordingSource::recording, RecordingSource::imported, RecordingSource::cloud}) {
        if (text == toString(source)) return source;
    }
    return std::nullopt;
}

// The names are spelled out again here, so a change has to be made in toString above as well.
std::optional<RecordingExportKind> recordingExportKindFromString(std::string_view text) {
    if (text == "transcript") return RecordingExportKind::transcript;
    if (text == "minutes") return RecordingExportKind::minutes;
    return std::nullopt;
}

RecordingState recordingStateField(const Json& object, std::string_view key) {
    const std::string text = requireField<std::string>(object, key);
    const std::optional<RecordingState> state = recordingStateFromString(text);
    // unknownValue does not return, which is why the dereference below always finds a value.
    if (!state) unknownValue(key);
    return *state;
}

RecordingSource recordingSourceField(const Json& object, std::string_view key) {
    const std::string text = requireField<std::string>(object, key);
    const std::optional<RecordingSource> source = recordingSourceFromString(text);
    if (!source) unknownValue(key);
    return *source;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Addition can overflow only when both operands have the same sign, so the sign of b tells the
    // direction: the maximum plus 1 stays the maximum, the minimum plus -1 stays the minimum.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? Limits::max() : Limits::min();
    return sum;
}

Recording::Recording(std::string id, std::string title, Date createdAt, RecordingSource source,
                     RecordingState state)
    : id(std::move(id)),
      title(std::move(title)),
      createdAt(createdAt),
      source(source),
      state(state) {}

// Adds up the lengths of the parts and ignores their start times, so gaps between them do not
// count: parts of 60000 and 30000 ms give 90000 wherever they start. A huge total stops at the
// 64-bit limit instead of wrapping.
std::int64_t Recording::durationMs() const {
    std::int64_t total = 0;
    for (const RecordingPart& part : parts) total = saturatingAdd(total, part.ms);
    return total;
}

bool Recording::hasAudio() const {
    // The recording's flag overrides the parts. Otherwise one part with available audio is enough,
    // and a recording without parts has none.
    if (audioExpired) return false;
    for (const RecordingPart& part : parts) {
        if (!part.audioUnavailable) return true;
    }
    return false;
}

// Looks at the text alone: a part marked noSpeech that still has text counts here, although
// partText leaves it out.
bool Recording::hasTranscript() const {
    if (!transcript.empty()) return true;
    for (const RecordingPart& part : parts) {
        if (!part.text.empty()) return true;
    }
    return false;
}

// Puts a line break between spoken parts but none at the end; the result is empty when no part
// counts as speech.
std::string Recording::partText() const {
    std::string joined;
    bool first = true;
    forSpokenParts(parts, [&](const RecordingPart& part) {
        if (!first) joined += '\n';
        joined += part.text;
        first = false;
    });
    return joined;
}

// Uses the same filter and order as partText, with each part's start in front: a part at 65000 ms
// with the text "hi" gives "[00:01:05] hi".
std::string Recording::timedPartText() const {
    std::string joined;
    bool first = true;
    forSpokenParts(parts, [&](const RecordingPart& part) {
        if (!first) joined += '\n';
        joined += '[';
        joined += RecordingFormat::duration(part.startMs);
        joined += "] ";
        joined += part.text;
        first = false;
    });
    return joined;
}

std::string Recording::minutesInput() const {
    // The base is the text before any change to the transcript: the stored original, or the joined
    // parts when there is none.
    const std::string base = original.empty() ? partText() : original;
    // A transcript that differs from the base wins as it stands, because the parts no longer match
    // it. With parts "a" and "b" and no original, "a\nb" leads to the timed lines, while "a\nB" is
    // returned unchanged.
    if (transcript != base) return transcript;
    std::string timed = timedPartText();
    // No timed text is possible when the original was stored but no part counts as speech; the
    // transcript then serves.
    return timed.empty() ? transcript : timed;
}

std::string RecordingFormat::duration(std::int64_t ms) {
    // Negative times show as zero. Parts of a second are cut, not rounded: 3723900 ms gives
    // 01:02:03. Hours are not wrapped, so 100 hours take three digits.
    const std::int64_t value = ms > 0 ? ms : 0;
    return fmt::format("{:02}:{:02}:{:02}", value / 3'600'000, (value / 60'000) % 60,
                       (value / 1'000) % 60);
}

// ---- Reading.

CaptionCue captionCueFromJson(const Json& object) {
    // Checked before any field, so that a value of the wrong shape is reported as such and not as
    // a missing key.
    requireObject(object, "a caption cue");
    CaptionCue cue;
    // The times are taken as stored; unlike the reader of service answers, this one does not drop
    // a cue whose end is not after its start.
    cue.startMs = requireField<std::int64_t>(object, "startMs");
    cue.endMs = requireField<std::int64_t>(object, "endMs");
    cue.text = requireField<std::string>(object, "text");
    return cue;
}

RecordingPart recordingPartFromJson(const Json& object) {
    requireObject(object, "a recording part");
    RecordingPart part;
    part.file = requireField<std::string>(object, "file");
    part.startMs = requireField<std::int64_t>(object, "startMs");
    part.ms = requireField<std::int64_t>(object, "ms");
    part.text = requireField<std::string>(object, "text");
    part.noSpeech = requireField<bool>(object, "noSpeech");
    part.requestID = requireField<std::string>(object, "requestID");
    part.captionRequestID = requireField<std::string>(object, "captionRequestID");
    part.pending = requireField<bool>(object, "pending");
    part.cues = requireArray<CaptionCue>(object, "cues", captionCueFromJson);
    part.captionsReady = requireField<bool>(object, "captionsReady");
    part.audioUnavailable = requireField<bool>(object, "audioUnavailable");
    // Read as optional, so an absent value stays distinct from an empty string.
    part.uploadedEpoch = optionalField<std::string>(object, "uploadedEpoch");
    part.uploadRefused = optionalField<std::string>(object, "uploadRefused");
    part.remote = requireField<bool>(object, "remote");
    return part;
}

MinutesDocument minutesDocumentFromJson(const Json& object) {
    requireObject(object, "minutes");
    MinutesDocument minutes;
    minutes.text = requireField<std::string>(object, "text");
    minutes.format = requireField<std::string>(object, "format");
    minutes.createdAt = requireField<Date>(object, "createdAt");
    return minutes;
}

RecordingJob recordingJobFromJson(const Json& object) {
    requireObject(object, "a job");
    RecordingJob job;
    job.mode = requireField<std::string>(object, "mode");
    job.format = requireField<std::string>(object, "format");
    job.context = optionalField<std::string>(object, "context");
    job.startedAt = requireField<Date>(object, "startedAt");
    job.minutesRequestID = requireField<std::string>(object, "minutesRequestID");
    job.minutesSource = requireField<std::string>(object, "minutesSource");
    job.regenerate = requireField<bool>(object, "regenerate");
    job.prepared = requireField<bool>(object, "prepared");
    // These three may be absent, and absence is kept as such: no attempts recorded is not the same
    // as 0 attempts.
    job.autoAttempts = optionalField<std::int64_t>(object, "autoAttempts");
    job.nextAutoAt = optionalField<Date>(object, "nextAutoAt");
    job.autoBlocked = optionalField<bool>(object, "autoBlocked");
    return job;
}

// Fills a local recording and returns it only when every field has been read. Each field is judged
// alone: a state of "processing" without a job, for example, is accepted here.
Recording recordingFromJson(const Json& object) {
    requireObject(object, "a recording");
    Recording recording;
    recording.id = requireField<std::string>(object, "id");
    recording.title = requireField<std::string>(object, "title");
    recording.createdAt = requireField<Date>(object, "createdAt");
    recording.source = recordingSourceField(object, "source");
    recording.state = recordingStateField(object, "state");
    recording.parts = requireArray<RecordingPart>(object, "parts", recordingPartFromJson);
    recording.original = requireField<std::string>(object, "original");
    recording.transcript = requireField<std::string>(object, "transcript");
    recording.minutes = optionalRecord<MinutesDocument>(object, "minutes", minutesDocumentFromJson);
    recording.job = optionalRecord<RecordingJob>(object, "job", recordingJobFromJson);
    recording.lastError = requireField<std::string>(object, "lastError");
    recording.audioExpired = requireField<bool>(object, "audioExpired");
    recording.syncDeleted = requireField<bool>(object, "syncDeleted");
    return recording;
}

// ---- Writing.

OrderedJson orderedDate(Date date) {
    const Json number = jsonNumber(date.secondsSince2001);
    // The number is rebuilt by kind because the two JSON types differ. An integer from jsonNumber
    // stays one and is written as 5, where a double would be written as 5.0.
    if (number.is_number_integer()) return OrderedJson(number.get<std::int64_t>());
    return OrderedJson(number.get<double>());
}

std::string compactText(const OrderedJson& value) {
    // An indent of -1 writes one line without spaces, and false leaves non-ASCII characters
    // unescaped. The replace handler puts U+FFFD for invalid UTF-8, where the library's default
    // would throw and the text would be lost.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

OrderedJson toOrderedJson(const CaptionCue& cue) {
    OrderedJson object = OrderedJson::object();
    object["startMs"] = cue.startMs;
    object["endMs"] = cue.endMs;
    object["text"] = cue.text;
    return object;
}

OrderedJson toOrderedJson(const RecordingPart& part) {
    OrderedJson object = OrderedJson::object();
    object["file"] = part.file;
    object["startMs"] = part.startMs;
    object["ms"] = part.ms;
    object["text"] = part.text;
    object["noSpeech"] = part.noSpeech;
    object["requestID"] = part.requestID;
    object["captionRequestID"] = part.captionRequestID;
    object["pending"] = part.pending;
    OrderedJson cues = OrderedJson::array();
    for (const CaptionCue& cue : part.cues) cues.push_back(toOrderedJson(cue));
    // Written even when empty, since the reader treats a missing "cues" as an error.
    object["cues"] = std::move(cues);
    object["captionsReady"] = part.captionsReady;
    object["audioUnavailable"] = part.audioUnavailable;
    // An unset value writes no key at all, not null, and an empty string is still written.
    if (part.uploadedEpoch) object["uploadedEpoch"] = *part.uploadedEpoch;
    if (part.uploadRefused) object["uploadRefused"] = *part.uploadRefused;
    object["remote"] = part.remote;
    return object;
}

OrderedJson toOrderedJson(const MinutesDocument& minutes) {
    OrderedJson object = OrderedJson::object();
    object["text"] = minutes.text;
    object["format"] = minutes.format;
    object["createdAt"] = orderedDate(minutes.createdAt);
    return object;
}

OrderedJson toOrderedJson(const RecordingJob& job) {
    OrderedJson object = OrderedJson::object();
    object["mode"] = job.mode;
    object["format"] = job.format;
    if (job.context) object["context"] = *job.context;
    object["startedAt"] = orderedDate(job.startedAt);
    object["minutesRequestID"] = job.minutesRequestID;
    object["minutesSource"] = job.minutesSource;
    object["regenerate"] = job.regenerate;
    object["prepared"] = job.prepared;
    if (job.autoAttempts) object["autoAttempts"] = *job.autoAttempts;
    // Both dates of a job go through orderedDate, so they share one number form.
    if (job.nextAutoAt) object["nextAutoAt"] = orderedDate(*job.nextAutoAt);
    if (job.autoBlocked) object["autoBlocked"] = *job.autoBlocked;
    return object;
}

OrderedJson toOrderedJson(const Recording& recording) {
    OrderedJson object = OrderedJson::object();
    object["id"] = recording.id;
    object["title"] = recording.title;
    object["createdAt"] = orderedDate(recording.createdAt);
    // Source and state are stored as the names that recordingSourceField and recordingStateField
    // accept; renaming one in toString would make stored recordings unreadable.
    object["source"] = toString(recording.source);
    object["state"] = toString(recording.state);
    OrderedJson parts = OrderedJson::array();
    for (const RecordingPart& part : recording.parts) parts.push_back(toOrderedJson(part));
    object["parts"] = std::move(parts);
    object["original"] = recording.original;
    object["transcript"] = recording.transcript;
    // Minutes and job are left out when unset, which optionalRecord reads back as none, whereas
    // the parts array is required and is written even when empty.
    if (recording.minutes) object["minutes"] = toOrderedJson(*recording.minutes);
    if (recording.job) object["job"] = toOrderedJson(*recording.job);
    object["lastError"] = recording.lastError;
    object["audioExpired"] = recording.audioExpired;
    object["syncDeleted"] = recording.syncDeleted;
    return object;
}

// The fixed key order and compact form make equal field values give identical text.
std::string recordingJsonText(const Recording& recording) {
    return compactText(toOrderedJson(recording));
}

}  // namespace dovra
