// The meeting client against the stand-in: requests as sent, answers as read, and the
// stand-in's meeting paths themselves.

#include "MeetingsHttpSupport.hpp"

#include "audio/AACEncoder.hpp"
#include "foundation/Base64.hpp"
#include "platform/AudioDecoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace dovra::test {
namespace {

using ::testing::ElementsAre;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Begins like an MP4 header but cannot be decoded, so it suits only calls whose answer is
// scripted. The literal is split because a hex escape takes in every hex digit that follows, and
// the f of "ftyp" would become part of \x18.
const Bytes kAudio = bytesOf(
    "\x00\x00\x00\x18"
    "ftypM4A not really audio");

class MeetingServiceHttpTest : public MeetingsHttpTest {
protected:
    // The next answer on `path` is `body` (JSON or raw text) with `status`.
    void answerOnce(const std::string& path, const json& body, int status = 200) {
        json script = {{"path", path}, {"status", status}};
        // A string is sent exactly as it is, which allows answers that are not JSON or are empty.
        // Anything else is sent as JSON.
        if (body.is_string()) {
            script["body"] = body;
        } else {
            script["json"] = body;
        }
        standin().script(script);
    }
};

TEST_F(MeetingServiceHttpTest, StatusAnswersAreReadTolerantly) {
    struct Case {
        json answer;
        MeetingStatus status;
    };
    // The expected values are in the order limit, used, remaining. A missing or non-numeric limit
    // or remaining time stays unset, while the used time falls back to 0. Fractions are cut off
    // (12.9 becomes 12), negative numbers become 0, and numbers beyond the signed 64-bit range,
    // such as 18446744073709551615, become kMax.
    const Case cases[] = {
        {json::object(), {std::nullopt, 0, std::nullopt}},
        {{{"limitSeconds", 3600}, {"usedSeconds", 60}, {"remainingSeconds", 3540}},
         {3600, 60, 3540}},
        {{{"limitSeconds", -5}}, {0, 0, std::nullopt}},
        {{{"usedSeconds", 12.9}}, {std::nullopt, 12, std::nullopt}},
        {{{"usedSeconds", -12.9}}, {std::nullopt, 0, std::nullopt}},
        {{{"remainingSeconds", "60"}}, {std::nullopt, 0, std::nullopt}},
        {{{"limitSeconds", true}, {"usedSeconds", nullptr}}, {std::nullopt, 0, std::nullopt}},
        {{{"limitSeconds", 1e30}, {"remainingSeconds", 18446744073709551615u}}, {kMax, 0, kMax}},
        {{{"usedSeconds", -1e30}}, {std::nullopt, 0, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        standin().setStateDocument("meetingStatus", c.answer);
        EXPECT_EQ(service_->status({}), c.status);
    }
    const auto requests = standin().requests(kStatus);
    ASSERT_FALSE(requests.empty());
    // A status request has nothing to say but still sends an empty JSON object, and it carries no
    // request id because it starts no work.
    EXPECT_EQ(requests[0].body, "{}");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("x-dovra-voice-request"), "");
    // An error status must reach the caller with the code from the body, not be read as a status
    // with nothing set.
    answerOnce(kStatus, {{"error", "quota_exceeded"}}, 402);
    EXPECT_EQ(outcomeOf([&] { service_->status({}); }), "402 quota_exceeded");
}

TEST_F(MeetingServiceHttpTest, TranscriptionAnswers) {
    struct Case {
        json answer;
        int status;
        std::string outcome;
        TranscribeResult result;
    };
    // A successful answer needs a string "text", which may be empty and is not trimmed. Without
    // one, the client reports 502 transcription_failed although the HTTP status was 200 or 204.
    // noSpeech counts only as a real true, so "yes" is read as false. Answers with an error status
    // keep their own status and code.
    const Case cases[] = {
        {{{"text", ""}}, 200, "ok", {"", false}},
        {{{"text", "  spaced  "}, {"noSpeech", "yes"}}, 200, "ok", {"  spaced  ", false}},
        {{{"text", ""}, {"noSpeech", true}}, 200, "ok", {"", true}},
        {{{"noSpeech", true}}, 200, "502 transcription_failed", {}},
        {{{"text", 5}}, 200, "502 transcription_failed", {}},
        {"not json", 200, "502 transcription_failed", {}},
        {"", 204, "502 transcription_failed", {}},
        {{{"error", "meeting_time_limit"}}, 403, "403 meeting_time_limit", {}},
        {{{"error", "rate_limited"}}, 429, "429 rate_limited", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        answerOnce(kTranscribe, c.answer, c.status);
        TranscribeResult result;
        EXPECT_EQ(
            outcomeOf([&] { result = service_->transcribe(kAudio, "v1.1.t", std::nullopt, {}); }),
            c.outcome);
        // After a failure the result was never assigned, so there is nothing to compare.
        if (c.outcome == "ok") {
            EXPECT_EQ(result, c.result);
        }
    }
}

TEST_F(MeetingServiceHttpTest, CaptionAnswers) {
    struct Case {
        const char* name;
        json answer;
        std::string outcome;
        std::vector<CaptionCue> cues;
    };
    // A bad cue and a bad answer are treated differently. A cue that does not end after it starts,
    // or lacks a numeric time or a string text, is skipped and the rest keep their order. A "cues"
    // that is missing, is no array or contains something other than an object fails the whole
    // answer. Times are cut to whole milliseconds and capped, so 1.9 and 1e30 become 1 and kMax.
    const Case cases[] = {
        {"no cues", {{"cues", json::array()}}, "ok", {}},
        {"an empty cue between good ones",
         {{"cues",
           {{{"startMs", 0}, {"endMs", 10}, {"text", "a"}},
            {{"startMs", 10}, {"endMs", 10}, {"text", "empty"}},
            {{"startMs", 30}, {"endMs", 20}, {"text", "backwards"}},
            {{"startMs", 10}, {"endMs", 20}, {"text", " b "}}}}},
         "ok",
         {{0, 10, "a"}, {10, 20, " b "}}},
        {"odd members are skipped",
         {{"cues",
           {{{"startMs", "0"}, {"endMs", 10}, {"text", "a"}},
            {{"startMs", 0}, {"endMs", 10}, {"text", 7}},
            {{"endMs", 10}, {"text", "c"}},
            {{"startMs", 1.9}, {"endMs", 1e30}, {"text", "d"}}}}},
         "ok",
         {{1, kMax, "d"}}},
        {"cues as an object", {{"cues", json::object()}}, "502 transcription_failed", {}},
        {"a cue that is no object", {{"cues", {1}}}, "502 transcription_failed", {}},
        {"no cues at all", json::object(), "502 transcription_failed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerOnce(kCaptions, c.answer);
        std::vector<CaptionCue> cues;
        EXPECT_EQ(outcomeOf([&] { cues = service_->captions(kAudio, "v1.1.c", std::nullopt, {}); }),
                  c.outcome);
        // Compared after failures as well: the failing cases list no cues, and the variable stays
        // empty when the call throws.
        EXPECT_EQ(cues, c.cues);
    }
}

TEST_F(MeetingServiceHttpTest, MinutesAnswers) {
    struct Case {
        json answer;
        std::string outcome;
        std::string text;
    };
    // Minutes are returned with their outer whitespace untouched, but text made only of whitespace
    // counts as none. Failures here carry meeting_processing_failed, unlike the transcription
    // calls.
    const Case cases[] = {
        {{{"text", "  # Minutes\n- kept as sent  \n"}}, "ok", "  # Minutes\n- kept as sent  \n"},
        {{{"text", " \n\t \r\n"}}, "502 meeting_processing_failed", ""},
        {{{"text", 1}}, "502 meeting_processing_failed", ""},
        {json::object(), "502 meeting_processing_failed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        answerOnce(kMinutes, c.answer);
        std::string text;
        EXPECT_EQ(outcomeOf([&] { text = service_->minutes("input", "concise", "v1.1.m", {}); }),
                  c.outcome);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(MeetingServiceHttpTest, RequestsCarryTheirIdContextAndBody) {
    // A single object answers every call of its kind, so both transcriptions below get "words". An
    // array would be used up one entry at a time.
    scriptMeetings({{"transcribe", {{"text", "words"}}},
                    {"captions", {{"cues", json::array()}}},
                    {"minutes", {{"text", "# Minutes"}}}});
    const std::string context = meetingContextHeader("Dovra", {"en-US"});
    service_->transcribe(kAudio, "v1.2.a", context, {});
    // An empty string is passed here and std::nullopt in the next call. Both must lead to a
    // request without the context header.
    service_->transcribe(kAudio, "v1.2.b", std::string(), {});
    service_->captions(kAudio, "v1.2.c", std::nullopt, {});
    service_->minutes("first line\nsecond \"quoted\"", "detailed", "v1.2.d", {});

    const auto transcribed = standin().requests(kTranscribe);
    ASSERT_EQ(transcribed.size(), 2u);
    EXPECT_EQ(transcribed[0].header("x-dovra-voice-request"), "v1.2.a");
    EXPECT_EQ(transcribed[0].header("x-dovra-context"), context);
    EXPECT_EQ(transcribed[0].header("content-type"), "audio/mp4");
    EXPECT_EQ(transcribed[0].header("authorization"), "Bearer token");
    EXPECT_EQ(transcribed[0].header("user-agent"), DovraConfig::userAgent());
    // The audio is the request body itself, byte for byte, with no form or encoding around it.
    EXPECT_EQ(transcribed[0].body, std::string(kAudio.begin(), kAudio.end()));
    EXPECT_EQ(transcribed[0].query, "");
    EXPECT_EQ(transcribed[1].header("x-dovra-context"), "") << "an empty context is not sent";
    // header() gives an empty string for a missing header too, so only this check shows that the
    // header was not sent at all.
    EXPECT_FALSE(transcribed[1].headers.contains("x-dovra-context"));
    EXPECT_FALSE(standin().requests(kCaptions).at(0).headers.contains("x-dovra-context"));

    const auto minutes = standin().requests(kMinutes);
    ASSERT_EQ(minutes.size(), 1u);
    // The exact text is compared, so the order of the keys, the lack of spaces and the escaping of
    // the line break and quotes are all fixed.
    EXPECT_EQ(minutes[0].body, R"({"format":"detailed","text":"first line\nsecond \"quoted\""})");
    EXPECT_EQ(minutes[0].header("content-type"), "application/json");
    EXPECT_EQ(minutes[0].header("x-dovra-voice-request"), "v1.2.d");
    EXPECT_FALSE(minutes[0].headers.contains("x-dovra-context"));
    // The format comes first here, whereas service_->minutes takes the text first.
    EXPECT_EQ(minutesRequestText("detailed", "first line\nsecond \"quoted\""), minutes[0].body);

    const json jobs = meetingJobs();
    EXPECT_EQ(jobs.at("v1.2.a").at("context"),
              json({{"dictionary", "Dovra"}, {"languages", {"en-US"}}}));
    EXPECT_FALSE(jobs.at("v1.2.b").contains("context"));
    EXPECT_EQ(jobs.at("v1.2.d").at("format"), "detailed");
}

TEST_F(MeetingServiceHttpTest, ContextHeaderPacksTheDictionaryAndTheCatalogsLanguages) {
    struct Case {
        std::string dictionary;
        std::vector<std::string> languages;
        std::string json;
    };
    // Languages keep their order, lose repeats and unknown codes, and stop at three. In the second
    // case fr-FR is dropped only by that limit, since the last case shows that the catalog knows
    // it. The repeated en-US takes up no place, so removing repeats comes before the limit.
    const Case cases[] = {
        // The catalog knows locale codes ("en-US"), not bare languages: these all drop out.
        {"", {"en", "en", "ja", "de", "fr"}, R"({"dictionary":"","languages":[]})"},
        {"Dovra\tdobra",
         {"en-US", "en-US", "ja-JP", "de-DE", "fr-FR"},
         R"({"dictionary":"Dovra\tdobra","languages":["en-US","ja-JP","de-DE"]})"},
        {"ドブラ", {}, R"({"dictionary":"ドブラ","languages":[]})"},
        {"x", {"xx-YY", "fr-FR"}, R"({"dictionary":"x","languages":["fr-FR"]})"},
    };
    int n = 0;
    scriptMeetings({{"transcribe", {{"text", "dobra says hello"}}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string header = meetingContextHeader(c.dictionary, c.languages);
        const std::optional<Bytes> decoded = base64Decode(header);
        ASSERT_TRUE(decoded);
        // The raw strings hold a backslash and a t, the JSON escape for the tab in the dictionary.
        // The Japanese letters are expected as plain UTF-8, not as escapes.
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.json);
        // The stand-in reads the same back, and applies the dictionary.
        const std::string id = "v1.3." + std::to_string(n++);
        const TranscribeResult result = service_->transcribe(kAudio, id, header, {});
        EXPECT_EQ(meetingJobs().at(id).at("context"), json::parse(c.json));
        // The entry puts the wanted spelling before the tab and the heard one after it, so "dobra"
        // in the scripted text becomes "Dovra". The other dictionaries have no such pair.
        if (c.dictionary.starts_with("Dovra")) {
            EXPECT_EQ(result.text, "Dovra says hello");
        }
    }
}

TEST_F(MeetingServiceHttpTest, AnUnauthorizedAnswerIsSentOnceMoreWithAFreshTokenAndTheSameId) {
    stale_ = true;
    scriptMeetings({{"transcribe", {{"text", "again"}}}});
    // The refusal is handled inside the call, so the caller sees only the answer to the second
    // request.
    EXPECT_EQ(service_->transcribe(kAudio, "v1.4.a", std::nullopt, {}).text, "again");
    EXPECT_EQ(refreshes_, 1);
    const auto requests = standin().requests(kTranscribe);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer stale-token");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer token");
    // Keeping the id marks the second request as the same piece of work, so it could not be done
    // twice.
    EXPECT_EQ(requests[1].header("x-dovra-voice-request"), "v1.4.a");
    EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(MeetingServiceHttpTest, StandinRefusesWhatTheServiceWould) {
    // Posts through the API layer beneath the client, which makes it possible to leave out the id
    // or send a malformed body or context.
    auto post = [&](const std::string& path, const std::string& body, const std::string& type,
                    const DovraAPI::HeaderList& headers) {
        return outcomeOf([&] { api_->postData(path, "", bytesOf(body), type, headers, 60, {}); });
    };
    // One id can serve several refused requests, because an error is not kept as the answer to an
    // id.
    const DovraAPI::HeaderList withId = {{"X-Dovra-Voice-Request", "v1.5.a"}};
    EXPECT_EQ(post("v1/meetings/transcribe", "x", "audio/mp4", {}), "400 missing_request_id");
    EXPECT_EQ(post("v1/meetings/captions", "x", "audio/mp4", {}), "400 missing_request_id");
    EXPECT_EQ(
        post("v1/meetings/minutes", R"({"format":"concise","text":"t"})", "application/json", {}),
        "400 missing_request_id");
    EXPECT_EQ(post("v1/meetings/transcribe", "x", "audio/mp4",
                   {{"X-Dovra-Voice-Request", "v1.5.b"}, {"X-Dovra-Context", "not base64!"}}),
              "400 invalid_context");
    // This context is valid base64 and valid JSON, but its dictionary is a number. The one before
    // already fails at the base64 step.
    EXPECT_EQ(post("v1/meetings/transcribe", "x", "audio/mp4",
                   {{"X-Dovra-Voice-Request", "v1.5.c"},
                    {"X-Dovra-Context", base64Encode(std::string(R"({"dictionary":1})"))}}),
              "400 invalid_context");
    EXPECT_EQ(
        post("v1/meetings/minutes", R"({"format":"long","text":"t"})", "application/json", withId),
        "400 invalid_body");
    EXPECT_EQ(post("v1/meetings/minutes", R"({"format":"concise"})", "application/json", withId),
              "400 invalid_body");
    EXPECT_EQ(post("v1/meetings/transcribe", "not audio", "audio/mp4", withId),
              "400 invalid_audio");
    // With no token accepted, a refreshed one is refused as well, so the 401 reaches the caller.
    standin().setTokens({});
    EXPECT_EQ(outcomeOf([&] { service_->status({}); }), "401 unauthorized");
}

TEST_F(MeetingServiceHttpTest, StandinDerivesMinutesAndSpreadsCues) {
    const std::string text =
        "[00:00:00] go forward ten meters\n\n[00:01:00] turn left\nwait here\n"
        "[01:02:03] four\n[00:04:00] five\n[00:05:00] six and more";
    // Each non-empty line loses its time mark and becomes a bullet with its first word in bold.
    // The concise form stops after five, so "six and more" appears only in the detailed one.
    EXPECT_EQ(service_->minutes(text, "concise", "v1.6.a", {}),
              "# Minutes\n- **go** forward ten meters\n- **turn** left\n- **wait** here\n"
              "- **four**\n- **five**");
    EXPECT_EQ(service_->minutes(text, "detailed", "v1.6.b", {}),
              "# Minutes\n- **go** forward ten meters\n- **turn** left\n- **wait** here\n"
              "- **four**\n- **five**\n- **six** and more");

    // Seventeen words over the length of two seconds of audio: three cues end to end.
    const Bytes audio = AACEncoder::encode(std::vector<std::int16_t>(32000, 0), 2.0);
    // The length is taken from the decoded samples because AAC works in whole frames, and the
    // 32,000 samples put in need not be exactly what comes out. At 16,000 samples a second, 32,000
    // would give 2,000 ms.
    const auto lengthMs =
        static_cast<std::int64_t>(AudioDecoder::decodeBytes(audio).samples.size()) * 1000 / 16000;
    scriptMeetings({{"captions",
                     {{"text",
                       "one two three four five six seven eight nine ten "
                       "eleven twelve thirteen fourteen fifteen sixteen "
                       "seventeen"}}}});
    const std::vector<CaptionCue> cues = service_->captions(audio, "v1.6.c", std::nullopt, {});
    // Eight words go into a cue, so 17 words make cues of 8, 8 and 1. Each cue gets an equal share
    // of the time whatever its word count: with 2,000 ms the borders lie at 666 and 1,333. Each
    // cue starts where the one before ends, without gap or overlap.
    EXPECT_EQ(cues,
              (std::vector<CaptionCue>{{0, lengthMs / 3, "one two three four five six seven eight"},
                                       {lengthMs / 3, lengthMs * 2 / 3,
                                        "nine ten eleven twelve thirteen fourteen "
                                        "fifteen sixteen"},
                                       {lengthMs * 2 / 3, lengthMs, "seventeen"}}));
    // Silence heard as such: no speech.
    resetStandin();
    // These bytes do decode, so silence gives an empty text with noSpeech set, while audio that
    // cannot be decoded is refused as invalid_audio.
    EXPECT_EQ(service_->transcribe(audio, "v1.6.d", std::nullopt, {}),
              (TranscribeResult{"", true}));
}

TEST_F(MeetingServiceHttpTest, ARepeatedIdGetsItsFirstAnswer) {
    // The entries are used in order, one for each new piece of work. "cut" breaks the connection
    // after the work has been recorded.
    scriptMeetings(
        {{"transcribe", json::array({{{"text", "first"}, {"cut", true}},
                                     {{"text", "second"}},
                                     {{"error", {{"status", 503}, {"code", "busy"}}}}})}});
    // The work is done and kept, but the answer is cut off on its way.
    EXPECT_EQ(outcomeOf([&] { service_->transcribe(kAudio, "v1.7.a", std::nullopt, {}); }),
              "network");
    // The kept answer comes back and no entry is used up, which is why "second" is still there for
    // the next id.
    EXPECT_EQ(service_->transcribe(kAudio, "v1.7.a", std::nullopt, {}).text, "first");
    // A new id takes the next script; an error is no answer to keep.
    EXPECT_EQ(service_->transcribe(kAudio, "v1.7.b", std::nullopt, {}).text, "second");
    // Uses the third and last entry. As the error is not kept, the same id starts afresh in the
    // call below.
    EXPECT_EQ(outcomeOf([&] { service_->transcribe(kAudio, "v1.7.c", std::nullopt, {}); }),
              "503 busy");
    EXPECT_EQ(outcomeOf([&] { service_->transcribe(kAudio, "v1.7.c", std::nullopt, {}); }),
              "400 invalid_audio")
        << "the list is used up: the audio itself is heard, and it is none";
    const json jobs = meetingJobs();
    // Both requests are counted under the one id, although the work was done only once.
    EXPECT_EQ(jobs.at("v1.7.a").at("requests"), 2);
    EXPECT_EQ(jobs.at("v1.7.a").at("answer").at("body").at("text"), "first");
    EXPECT_FALSE(jobs.at("v1.7.c").contains("answer"));
}

}  // namespace
}  // namespace dovra::test
