// The recording records: strict reading, writing in declaration order, the derived values.

#include "foundation/Json.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingSummary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace dovra {
namespace {

// Each part lasts 1000 ms, which the duration checks build on. Fields not set here keep their
// defaults, so uploadedEpoch is absent.
RecordingPart partWith(std::string text, std::int64_t startMs = 0, bool noSpeech = false) {
    RecordingPart part;
    part.file = "part-0.audio";
    part.startMs = startMs;
    part.ms = 1000;
    part.text = std::move(text);
    part.noSpeech = noSpeech;
    return part;
}

// A record with its optional values filled in, so that tests can remove or spoil one at a time.
// Its two parts of 1000 ms give the 2'000 ms expected of the summary row.
Recording sample() {
    Recording recording("0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011", "Weekly", Date{3600},
                        RecordingSource::imported, RecordingState::ready);
    RecordingPart part = partWith("hello", 0);
    part.cues = {{0, 500, "hello"}};
    part.captionsReady = true;
    // Set on the first part only, so one record covers both a present and an absent value when it
    // is written and read back.
    part.uploadedEpoch = "epoch-1";
    recording.parts = {part, partWith("", 1000, true)};
    recording.original = "hello";
    recording.transcript = "hello";
    recording.minutes = MinutesDocument{"# Minutes", "concise", Date{7200.5}};
    RecordingJob job;
    job.mode = "minutes";
    job.format = "concise";
    job.startedAt = Date{10};
    job.autoAttempts = 2;
    job.nextAutoAt = Date{20};
    // An explicit false is a present value and has to be written, unlike an optional that was
    // never set.
    job.autoBlocked = false;
    recording.job = job;
    recording.lastError = "network";
    return recording;
}

// Returns the keys in the order they were inserted, which OrderedJson keeps. A plain Json would
// sort them and hide a wrong writing order.
std::vector<std::string> keysOf(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The JSON of `sample()` with one change applied.
Json changed(const std::function<void(Json&)>& change) {
    // Starts from freshly written text each time, so one case's change can't leak into the next.
    Json object = parseJson(recordingJsonText(sample()));
    change(object);
    return object;
}

// Required keys must be present with the exact type, without conversion: 0 is no Boolean and
// "1000" is no number. Optionals may be missing or null, but a wrong type still fails. Unknown
// keys are ignored.
TEST(RecordingRecords, ReadingIsStrictAndOptionalsMayBeMissingOrNull) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        bool readable;
    };
    // 1e19 is above the largest signed 64-bit value, about 9.22e18, so it must be refused, not
    // wrapped or cut. Likewise 1000.5 is refused rather than rounded to whole milliseconds.
    const Case cases[] = {
        {"as written", [](Json&) {}, true},
        {"a part without remote", [](Json& o) { o["parts"][0].erase("remote"); }, false},
        {"a cue without text", [](Json& o) { o["parts"][0]["cues"][0].erase("text"); }, false},
        {"an unknown state", [](Json& o) { o["state"] = "archived"; }, false},
        {"an unknown source", [](Json& o) { o["source"] = "phone"; }, false},
        {"a state of another type", [](Json& o) { o["state"] = 2; }, false},
        {"a missing title", [](Json& o) { o.erase("title"); }, false},
        {"a null transcript", [](Json& o) { o["transcript"] = nullptr; }, false},
        {"a Boolean as a number", [](Json& o) { o["audioExpired"] = 0; }, false},
        {"ms as text", [](Json& o) { o["parts"][0]["ms"] = "1000"; }, false},
        {"ms with a fraction", [](Json& o) { o["parts"][0]["ms"] = 1000.5; }, false},
        {"ms beyond 64 bits", [](Json& o) { o["parts"][0]["ms"] = 1e19; }, false},
        {"a date as text", [](Json& o) { o["createdAt"] = "3600"; }, false},
        {"parts as an object", [](Json& o) { o["parts"] = Json::object(); }, false},
        {"a job without prepared", [](Json& o) { o["job"].erase("prepared"); }, false},
        {"minutes of another type", [](Json& o) { o["minutes"] = "text"; }, false},
        {"no minutes and no job",
         [](Json& o) {
             o.erase("minutes");
             o.erase("job");
         },
         true},
        {"null minutes and job",
         [](Json& o) {
             o["minutes"] = nullptr;
             o["job"] = nullptr;
         },
         true},
        {"null optionals of a part", [](Json& o) { o["parts"][0]["uploadedEpoch"] = nullptr; },
         true},
        {"an optional of the wrong type", [](Json& o) { o["job"]["autoBlocked"] = "no"; }, false},
        {"unknown keys", [](Json& o) { o["colour"] = "blue"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built outside the expectations, so an exception from the change itself can't pass for
        // the reader's JsonError.
        const Json object = changed(c.change);
        if (c.readable) {
            EXPECT_NO_THROW(recordingFromJson(object));
        } else {
            EXPECT_THROW(recordingFromJson(object), JsonError);
        }
    }
    // The table shows only that such records can be read. This checks that missing and null both
    // arrive as an empty optional.
    const Recording read = recordingFromJson(changed([](Json& o) {
        o.erase("minutes");
        o["job"] = nullptr;
        o["parts"][0]["uploadedEpoch"] = nullptr;
    }));
    EXPECT_EQ(read.minutes, std::nullopt);
    EXPECT_EQ(read.job, std::nullopt);
    EXPECT_EQ(read.parts[0].uploadedEpoch, std::nullopt);
}

TEST(RecordingRecords, WritingKeepsDeclarationOrderAndLeavesAbsentOptionalsOut) {
    const Recording full = sample();
    EXPECT_EQ(recordingFromJson(parseJson(recordingJsonText(full))), full);

    // Has no minutes and no job, so neither key may appear below. Empty strings such as original
    // and lastError are not optionals and are still written.
    Recording bare("ab", "t", Date{0}, RecordingSource::recording, RecordingState::recording);
    bare.parts = {partWith("x")};
    const OrderedJson written = toOrderedJson(bare);
    EXPECT_EQ(keysOf(written),
              (std::vector<std::string>{"id", "title", "createdAt", "source", "state", "parts",
                                        "original", "transcript", "lastError", "audioExpired",
                                        "syncDeleted"}));
    // uploadedEpoch is absent from this part, so its key is left out, not written as null.
    EXPECT_EQ(keysOf(written["parts"][0]),
              (std::vector<std::string>{"file", "startMs", "ms", "text", "noSpeech", "requestID",
                                        "captionRequestID", "pending", "cues", "captionsReady",
                                        "audioUnavailable", "remote"}));
    // Taken from the full sample, where nextAutoAt and autoBlocked are set; both therefore appear,
    // though autoBlocked is false.
    EXPECT_EQ(keysOf(toOrderedJson(*full.job)),
              (std::vector<std::string>{"mode", "format", "startedAt", "minutesRequestID",
                                        "minutesSource", "regenerate", "prepared", "autoAttempts",
                                        "nextAutoAt", "autoBlocked"}));
    EXPECT_EQ(keysOf(toOrderedJson(RecordingSummary(full))),
              (std::vector<std::string>{"id", "title", "createdAt", "durationMs", "state", "source",
                                        "hasAudio", "hasTranscript", "hasMinutes", "audioExpired",
                                        "snippet", "pending"}));
}

TEST(RecordingRecords, DatesAreSecondsSince2001WithoutAFractionWhenWhole) {
    struct Case {
        double seconds;
        const char* written;
    };
    // The fractions are exact in binary, so the value read back can be compared for equality.
    const Case cases[] = {{0, "0"}, {3600, "3600"}, {7200.5, "7200.5"}, {-1.25, "-1.25"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Recording recording("ab", "t", Date{c.seconds}, RecordingSource::recording,
                            RecordingState::ready);
        const std::string text = recordingJsonText(recording);
        // The comma marks the end of the number. Without it, "3600" would also match "3600.0". The
        // search also relies on compact text with no space after the colon.
        EXPECT_NE(text.find(std::string("\"createdAt\":") + c.written + ","), std::string::npos)
            << text;
        EXPECT_EQ(recordingFromJson(parseJson(text)).createdAt, Date{c.seconds});
    }
    // JSON has no way to write NaN, so writing has to fail rather than produce a record with a
    // date that can't be read.
    Recording broken("ab", "t", Date{std::numeric_limits<double>::quiet_NaN()},
                     RecordingSource::recording, RecordingState::ready);
    EXPECT_THROW(recordingJsonText(broken), JsonError);
}

// Durations are cut to whole seconds, negative ones show as zero, and hours run on past 24 instead
// of turning into days.
TEST(RecordingRecords, DurationTextAndTotals) {
    struct Case {
        std::int64_t ms;
        const char* text;
    };
    // 3'723'000 ms is 3600 + 120 + 3 seconds, hence 01:02:03. 59'999 stays at 59 because nothing
    // is rounded up. The smallest 64-bit value has no positive counterpart, so it must be caught
    // without negating it.
    const Case cases[] = {
        {4'000, "00:00:04"},
        {3'723'000, "01:02:03"},
        {-5, "00:00:00"},
        {0, "00:00:00"},
        {360'000'000, "100:00:00"},
        {59'999, "00:00:59"},
        {std::numeric_limits<std::int64_t>::min(), "00:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(RecordingFormat::duration(c.ms), c.text);
    }

    Recording recording;
    EXPECT_EQ(recording.durationMs(), 0);
    recording.parts = {partWith(""), partWith("")};
    recording.parts[0].ms = 1'500;
    recording.parts[1].ms = 2'500;
    EXPECT_EQ(recording.durationMs(), 4'000);
    // 1'500 plus the maximum would overflow, so the total stops at the maximum.
    recording.parts[1].ms = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(recording.durationMs(), std::numeric_limits<std::int64_t>::max());
}

TEST(RecordingRecords, DerivedTextsSkipPartsWithoutSpeech) {
    Recording recording;
    // Two parts drop out: "ignored" because noSpeech is set despite its text, and the third
    // because its text is empty. The others keep their own start times, so the gap shows in the
    // timed text.
    recording.parts = {partWith("first", 0), partWith("ignored", 61'000, true),
                       partWith("", 90'000), partWith("second", 3'723'000)};
    EXPECT_EQ(recording.partText(), "first\nsecond");
    EXPECT_EQ(recording.timedPartText(), "[00:00:00] first\n[01:02:03] second");
    // A start before zero is shown as 00:00:00, and the part is kept.
    recording.parts[0].startMs = -20;
    EXPECT_EQ(recording.timedPartText(), "[00:00:00] first\n[01:02:03] second");

    struct Case {
        const char* name;
        std::string original;
        std::string transcript;
        std::string input;
    };
    // The timed part text is used while the transcript still equals the assembled text, which is
    // original or, if that is empty, the joined part text. A transcript that differs is taken as
    // it stands, without times, so that an edit isn't lost.
    const Case cases[] = {
        {"an edited transcript", "first\nsecond", "edited", "edited"},
        {"the transcript as assembled", "first\nsecond", "first\nsecond",
         "[00:00:00] first\n[01:02:03] second"},
        {"no original: the part text decides", "", "first\nsecond",
         "[00:00:00] first\n[01:02:03] second"},
        {"no original, another transcript", "", "pulled", "pulled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recording.original = c.original;
        recording.transcript = c.transcript;
        EXPECT_EQ(recording.minutesInput(), c.input);
    }
    Recording silent;
    // The transcript equals original, which would select the timed text, but the only part has no
    // speech and leaves that empty. Falling back to the transcript avoids an empty input.
    silent.parts = {partWith("", 0, true)};
    silent.original = "kept";
    silent.transcript = "kept";
    EXPECT_EQ(silent.minutesInput(), "kept") << "no timed text: the transcript";
}

TEST(RecordingRecords, AudioAndTranscriptFlags) {
    Recording recording;
    EXPECT_FALSE(recording.hasAudio());
    EXPECT_FALSE(recording.hasTranscript());
    recording.parts = {partWith(""), partWith("")};
    // One part without audio is not enough to clear the flag, because the other still has some.
    recording.parts[0].audioUnavailable = true;
    EXPECT_TRUE(recording.hasAudio());
    // Expiry applies to the whole recording and overrides what the parts say.
    recording.audioExpired = true;
    EXPECT_FALSE(recording.hasAudio());
    // The recording's own transcript is still empty here, so the flag comes from the part text
    // alone.
    recording.parts[1].text = " ";
    recording.parts[1].noSpeech = true;
    EXPECT_TRUE(recording.hasTranscript()) << "white space counts, noSpeech is not consulted";
}

// The source is chosen first: minutes if present, then a transcript with text, then the part text.
// The snippet is the first non-empty line of that source, at most 120 characters.
TEST(RecordingRecords, SnippetTakesTheFirstNonEmptyLineOfItsSource) {
    struct Case {
        const char* name;
        std::optional<std::string> minutes;
        std::string transcript;
        std::string partText;
        std::string snippet;
    };
    const std::string longLine(200, 'a');
    // The accent cc 81 joins the "e" before it, so 119 letters and that pair make 120 characters
    // though they take 122 bytes; the cut must not split the pair. "b" is a separate literal
    // because it would otherwise be read as part of the hex escape.
    const Case cases[] = {
        {"minutes with empty text win", std::string(), "transcript", "part", ""},
        {"a heading after empty lines", std::string("\n\n# Heading\nbody"), "t", "", "# Heading"},
        {"the transcript", std::nullopt, "first\r\nsecond", "part", "first"},
        {"the part text", std::nullopt, "", "part one", "part one"},
        {"breaks of every kind", std::nullopt, "\r\n\x0b\x0c\r\xc2\x85\xe2\x80\xa8\xe2\x80\xa9line",
         "", "line"},
        {"a long line", std::nullopt, longLine, "", std::string(120, 'a')},
        {"whole characters", std::nullopt, std::string(119, 'a') + "e\xcc\x81" + "b", "",
         std::string(119, 'a') + "e\xcc\x81"},
        {"nothing at all", std::nullopt, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording recording("ab", "t", Date{0}, RecordingSource::recording, RecordingState::ready);
        // Tests for presence, not for text: minutes with an empty string are still set and give an
        // empty snippet instead of falling through to the transcript.
        if (c.minutes) recording.minutes = MinutesDocument{*c.minutes, "concise", Date{0}};
        recording.transcript = c.transcript;
        if (!c.partText.empty()) recording.parts = {partWith(c.partText)};
        const RecordingSummary row(recording);
        EXPECT_EQ(row.snippet, c.snippet);
        EXPECT_EQ(row.hasMinutes, c.minutes.has_value());
    }
}

TEST(RecordingRecords, SummaryRowFollowsItsRecording) {
    const Recording recording = sample();
    const RecordingSummary row(recording);
    EXPECT_EQ(row.id, recording.id);
    EXPECT_EQ(row.durationMs, 2'000);
    // The sample carries a job, and that makes the row pending even though its state is ready.
    EXPECT_TRUE(row.pending);
    EXPECT_TRUE(row.hasAudio);
    EXPECT_TRUE(row.hasTranscript);
    EXPECT_EQ(row.snippet, "# Minutes");
    const Json written = parseJson(recordingSummariesJsonText({row, row}));
    EXPECT_EQ(recordingSummariesFromJson(written), (std::vector<RecordingSummary>{row, row}));
    Json broken = written;
    // Only the second row is spoiled, which shows that one unreadable row fails the whole list
    // instead of being skipped.
    broken[1]["state"] = "archived";
    EXPECT_THROW(recordingSummariesFromJson(broken), JsonError);
    // The top level must be an array; an empty object is not taken as an empty list.
    EXPECT_THROW(recordingSummariesFromJson(Json::object()), JsonError);
}

}  // namespace
}  // namespace dovra
