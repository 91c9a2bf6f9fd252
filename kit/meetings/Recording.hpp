#pragma once

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// The records of meeting recordings as they lie in the recording store's sealed files. Reading
// is strict: a missing key, a value of another JSON type or an unknown enumeration string makes
// the whole record unreadable (JsonError); an optional key may be missing or null. Writing
// emits the fields in declaration order and leaves absent optionals out, dates as seconds since
// 2001 (whole ones without a fraction).

using OrderedJson = nlohmann::ordered_json;

enum class RecordingState { recording, processing, ready, failed };
enum class RecordingSource { recording, imported, cloud };
// Chosen by the user for an export; never stored.
enum class RecordingExportKind { transcript, minutes };

const char* toString(RecordingState state);
const char* toString(RecordingSource source);
const char* toString(RecordingExportKind kind);
std::optional<RecordingState> recordingStateFromString(std::string_view text);
std::optional<RecordingSource> recordingSourceFromString(std::string_view text);
std::optional<RecordingExportKind> recordingExportKindFromString(std::string_view text);
// The member `key` of a record as an enumeration; throws JsonError when it is missing, not a
// string, or not one of the raw values.
RecordingState recordingStateField(const Json& object, std::string_view key);
RecordingSource recordingSourceField(const Json& object, std::string_view key);

// One caption of one part; times from the start of the part's own audio.
struct CaptionCue {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string text;

    bool operator==(const CaptionCue&) const = default;
};

// One audio part of a recording, its transcript and captions.
struct RecordingPart {
    std::string file;
    std::int64_t startMs = 0;
    std::int64_t ms = 0;
    std::string text;
    bool noSpeech = false;
    std::string requestID;
    std::string captionRequestID;
    bool pending = false;
    std::vector<CaptionCue> cues;
    bool captionsReady = false;
    bool audioUnavailable = false;
    std::optional<std::string> uploadedEpoch;
    std::optional<std::string> uploadRefused;
    bool remote = false;

    bool operator==(const RecordingPart&) const = default;
};

struct MinutesDocument {
    std::string text;
    std::string format;
    Date createdAt;

    bool operator==(const MinutesDocument&) const = default;
};

// The processing job of a recording, while one runs or waits to be resumed.
struct RecordingJob {
    std::string mode;
    std::string format;
    std::optional<std::string> context;
    Date startedAt;
    std::string minutesRequestID;
    std::string minutesSource;
    bool regenerate = false;
    bool prepared = false;
    std::optional<std::int64_t> autoAttempts;
    std::optional<Date> nextAutoAt;
    std::optional<bool> autoBlocked;

    bool operator==(const RecordingJob&) const = default;
};

struct Recording {
    std::string id;
    std::string title;
    Date createdAt;
    RecordingSource source = RecordingSource::recording;
    RecordingState state = RecordingState::recording;
    std::vector<RecordingPart> parts;
    std::string original;
    std::string transcript;
    std::optional<MinutesDocument> minutes;
    std::optional<RecordingJob> job;
    std::string lastError;
    bool audioExpired = false;
    bool syncDeleted = false;

    Recording() = default;
    // A new recording: no parts, no texts, no minutes, no job, both flags off.
    Recording(std::string id, std::string title, Date createdAt, RecordingSource source,
              RecordingState state);

    // The sum of the parts' lengths (saturating).
    std::int64_t durationMs() const;
    // Not expired, and some part's audio is not marked unavailable.
    bool hasAudio() const;
    // A non-empty transcript or some non-empty part text (white space counts as text).
    bool hasTranscript() const;
    // The texts of the parts with speech, in order, joined with "\n".
    std::string partText() const;
    // The same parts, each as "[hh:mm:ss] " (its start) and its text.
    std::string timedPartText() const;
    // What minutes are made from: the transcript when it differs from the assembled text (the
    // original, or the part text while there is none), else the timed part text (the
    // transcript when that is empty).
    std::string minutesInput() const;

    bool operator==(const Recording&) const = default;
};

// The subsystem's limits and retention choices.
struct RecordingLimits {
    static constexpr std::size_t maxPartBytes = 1'000'000;
    static constexpr std::size_t fileNameLength = 60;
    static constexpr double importCutEarliest = 50.0;
    static constexpr double importCutLatest = 75.0;
    static constexpr std::size_t maxParts = 2000;
    static constexpr std::array<int, 4> audioRetentionChoices = {7, 30, 90, 0};
    static constexpr int defaultAudioRetentionDays = 30;
    static constexpr std::array<int, 4> textRetentionChoices = {0, 30, 90, 365};
    static constexpr int defaultTextRetentionDays = 0;
};

namespace RecordingFormat {
// "hh:mm:ss" of whole hours, minutes and seconds; hours take as many digits as they need, and a
// value of 0 or less shows as "00:00:00".
std::string duration(std::int64_t ms);
}  // namespace RecordingFormat

// The adding of lengths and starts never overflows: it saturates at the 64-bit range.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// ---- JSON. Readers throw JsonError; writers throw JsonError for a date that is not finite.

CaptionCue captionCueFromJson(const Json& object);
RecordingPart recordingPartFromJson(const Json& object);
MinutesDocument minutesDocumentFromJson(const Json& object);
RecordingJob recordingJobFromJson(const Json& object);
Recording recordingFromJson(const Json& object);

OrderedJson toOrderedJson(const CaptionCue& cue);
OrderedJson toOrderedJson(const RecordingPart& part);
OrderedJson toOrderedJson(const MinutesDocument& minutes);
OrderedJson toOrderedJson(const RecordingJob& job);
OrderedJson toOrderedJson(const Recording& recording);

// A date as the writer puts it: whole seconds as an integer, others with their fraction.
OrderedJson orderedDate(Date date);
// Compact text; ill-formed UTF-8 inside strings is written as U+FFFD.
std::string compactText(const OrderedJson& value);
// compactText(toOrderedJson(recording)).
std::string recordingJsonText(const Recording& recording);

}  // namespace dovra
