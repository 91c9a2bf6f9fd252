/*
 * Checks the exact requests that the finish and segment uploads produce, and how their answers,
 * retries and progress are handled. Each test queues answers on a fixture's fake transport, makes
 * the calls, and reads back the recorded requests. Since the multipart boundary differs per call,
 * the body tests take it from the Content-Type header and replace it with "B" before comparing
 * with bodies built by the two helpers below. Answers to finish calls must agree with the options
 * sent, so the queued JSON and the options have to be changed together.
 */
#include "tests/kit/service/VoiceCallsFixture.hpp"

#include "platform/APIError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

namespace dovra {
namespace {

using testing_support::boundaryOf;
using testing_support::FakeStreamingTransport;
using testing_support::FakeTransport;
using testing_support::pathOf;
using testing_support::queryOf;
using testing_support::sampleOptions;
using testing_support::VoiceCallsFixture;
using testing_support::withPlainBoundary;

// The bytes include a zero, a CR LF pair and 0xFF, so cutting at a terminator, rewriting line
// breaks or treating the audio as UTF-8 text would alter the body.
const Bytes kAudio = {0x00, 0x01, 'f', 't', 'y', 'p', 0x0D, 0x0A, 0xFF};
// Built from iterators so that the leading zero byte does not end the string.
const std::string kAudioText(kAudio.begin(), kAudio.end());
// Strength 3 matches sampleOptions, and the padded text shows trimming: callers get "Hello.".
const std::string kOK = R"({"text":" Hello. ","strength":3,"heardText":"hello"})";

// Builds one expected text part, using the "B" boundary. The empty line after the headers is
// required by the multipart format, even when the value is empty.
std::string part(const std::string& name, const std::string& value, bool plainText = false) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n" +
           (plainText ? "Content-Type: text/plain; charset=UTF-8\r\n" : "") + "\r\n" + value +
           "\r\n";
}

// The audio comes last in each expected body, so this helper also adds the closing delimiter,
// which has two extra dashes after the boundary.
std::string audioPartAndClose() {
    return "--B\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"recording.m4a\"\r\n"
           "Content-Type: audio/mp4\r\n\r\n" +
           kAudioText + "\r\n--B--\r\n";
}

TEST(FinishUploadTest, BuildsTheBodyAndQueryByteForByte) {
    VoiceOptions withTemplate = sampleOptions();
    withTemplate.template_ = "Line one\nLine two";
    VoiceOptions business = sampleOptions();
    business.style = "business casual";
    business.translationTarget = "en-US";
    business.dictionary = "";
    struct Case {
        const char* name;
        VoiceOptions options;
        std::int64_t segments;
        bool restQuiet;
        std::string query;
        std::string body;
    };
    // A segment count above zero adds both the "segments" part and "incremental=1" at the end of
    // the query. The "rest" part needs a quiet rest as well as segments: with 0 segments and
    // restQuiet true, neither part is sent. The order of the parts matters because bodies are
    // compared as whole strings.
    const Case cases[] = {
        {"segments and a quiet rest", withTemplate, 2, true,
         "strength=3&style=standard&translationTarget=&incremental=1",
         part("segments", "2") + part("rest", "quiet") +
             part("writingTemplate", "Line one\nLine two", true) +
             part("languages", R"(["ja-JP","en-US"])") +
             part("dictionary", "Dovra\tdobra, ドブラ\nKubernetes", true) + audioPartAndClose()},
        {"segments, rest not quiet", sampleOptions(), 1, false,
         "strength=3&style=standard&translationTarget=&incremental=1",
         part("segments", "1") + part("languages", R"(["ja-JP","en-US"])") +
             part("dictionary", "Dovra\tdobra, ドブラ\nKubernetes", true) + audioPartAndClose()},
        {"no segments: a quiet rest is not sent", withTemplate, 0, true,
         "strength=3&style=standard&translationTarget=",
         part("writingTemplate", "Line one\nLine two", true) +
             part("languages", R"(["ja-JP","en-US"])") +
             part("dictionary", "Dovra\tdobra, ドブラ\nKubernetes", true) + audioPartAndClose()},
        {"empty dictionary still sent, encoded style and target", business, 0, false,
         "strength=3&style=business%20casual&translationTarget=en-US",
         part("languages", R"(["ja-JP","en-US"])") + part("dictionary", "", true) +
             audioPartAndClose()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCallsFixture<FakeTransport> client;
        // One answer serves all cases: the business case needs the matching styleMode and target,
        // while the standard cases without a target ignore them.
        client.transport->answer(200, R"({"text":"ok","strength":3,"styleMode":"business casual",
            "translationTarget":"en-US"})");
        client.calls.finish(kAudio, c.options, "v1.1.abc", c.segments, c.restQuiet,
                            ProgressHandler(), {});

        // A fatal check, because indexing the first request would be invalid if nothing had been
        // sent.
        ASSERT_EQ(client.transport->requests().size(), 1u);
        const HTTPRequest request = client.transport->requests()[0];
        const std::string boundary = boundaryOf(request);
        // The format is checked on the real boundary, before it is replaced by "B" and lost to the
        // comparison.
        EXPECT_TRUE(std::regex_match(boundary, std::regex("DovraAudio[0-9a-f]{32}")));
        EXPECT_EQ(withPlainBoundary(request, boundary), c.body);
        EXPECT_EQ(pathOf(request.url), "http://127.0.0.1:43117/api/v1/voice/finish");
        EXPECT_EQ(queryOf(request.url), c.query);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.timeout, 900);
        EXPECT_EQ(request.header("Authorization"), "Bearer t1");
        EXPECT_EQ(request.header("X-Dovra-Voice-Request"), "v1.1.abc");
        EXPECT_EQ(request.header("x-dovra-progress"), std::nullopt);
    }
}

TEST(FinishUploadTest, EveryCallMakesItsOwnBoundary) {
    VoiceCallsFixture<FakeTransport> client;
    client.transport->answer(200, kOK);
    client.transport->answer(200, kOK);
    // Both calls get identical input, so a difference between the boundaries can only come from
    // making a new one per call.
    client.calls.finishBasic(kAudio, sampleOptions(), "id", {});
    client.calls.finishBasic(kAudio, sampleOptions(), "id", {});
    const auto requests = client.transport->requests();
    EXPECT_NE(boundaryOf(requests[0]), boundaryOf(requests[1]));
}

TEST(FinishUploadTest, ResendsOnceWithAFreshTokenAndTheSameRequest) {
    struct Case {
        const char* name;
        std::int64_t firstStatus;
        std::string firstBody;
        std::int64_t secondStatus;
        std::size_t sends;
        std::optional<APIError> error;
    };
    // A 401 is resent, and so is a 403 whose error is email_not_verified; a 403 with "forbidden"
    // is sent once and its queued 200 stays unused. After a second 401 the error is reported
    // instead of trying a third time, and an empty error body yields the code "request_failed".
    const Case cases[] = {
        {"401 then success", 401, "", 200, 2, std::nullopt},
        {"403 unverified then success", 403, R"({"error":"email_not_verified"})", 200, 2,
         std::nullopt},
        {"401 twice", 401, "", 401, 2, APIError(401, "request_failed")},
        {"403 for another reason", 403, R"({"error":"forbidden"})", 200, 1,
         APIError(403, "forbidden")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCallsFixture<FakeTransport> client;
        client.transport->answer(c.firstStatus, c.firstBody);
        client.transport->answer(c.secondStatus, kOK);
        try {
            EXPECT_EQ(client.calls.finishExtended(kAudio, sampleOptions(), "v1.7.x", 2, {}),
                      "Hello.");
            // Reached only when the call returned normally, so a case that expects an error fails
            // here.
            EXPECT_FALSE(c.error);
        } catch (const APIError& error) {
            EXPECT_EQ(std::optional<APIError>(error), c.error);
        }
        const auto requests = client.transport->requests();
        // The send count also guards the indexing of the second request below.
        ASSERT_EQ(requests.size(), c.sends);
        if (c.sends == 2) {
            EXPECT_EQ(client.tokenCalls(), (std::vector<bool>{false, true}));
            EXPECT_EQ(requests[1].header("Authorization"), "Bearer t2");
            HTTPRequest second = requests[1];
            // The token is the one permitted difference. Putting the first one back allows the two
            // requests to be compared whole.
            second.setHeader("Authorization", "Bearer t1");
            EXPECT_EQ(second, requests[0]);  // same boundary, id, query and body
        }
    }
}

TEST(FinishUploadTest, TheFinishRequirementsShareOneUploadAndOneAnswer) {
    const std::string answer =
        R"({"text":"\n Done \n","strength":3,"heardText":" done ","userInstruction":"shorter"})";
    VoiceCallsFixture<FakeTransport> client;
    // One answer for each of the four calls below.
    for (int i = 0; i < 4; ++i) client.transport->answer(200, answer);
    // The text is trimmed to "Done", while the heard text keeps its spaces.
    const VoiceTextResult expected{"Done", " done ", "shorter"};
    EXPECT_EQ(client.calls.finishBasic(kAudio, sampleOptions(), "id", {}), "Done");
    EXPECT_EQ(client.calls.finishExtended(kAudio, sampleOptions(), "id", 3, {}), "Done");
    EXPECT_EQ(client.calls.finishDetailed(kAudio, sampleOptions(), "id", 3, ProgressHandler(), {}),
              expected);
    EXPECT_EQ(client.calls.finish(kAudio, sampleOptions(), "id", 3, true, ProgressHandler(), {}),
              expected);
    const auto requests = client.transport->requests();
    // finishBasic takes no segment count, so its query carries no "incremental=1"; the other three
    // calls pass 3 segments and do carry it.
    EXPECT_EQ(queryOf(requests[0].url), "strength=3&style=standard&translationTarget=");
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_THAT(queryOf(requests[i].url), testing::EndsWith("&incremental=1"));
    // finishDetailed has no argument for a quiet rest and must not send that part, even with
    // segments present. Only the full finish call, given true, sends it.
    EXPECT_THAT(stringOf(requests[2].body), testing::Not(testing::HasSubstr("name=\"rest\"")));
    EXPECT_THAT(stringOf(requests[3].body), testing::HasSubstr("name=\"rest\""));
}

TEST(FinishUploadTest, AProgressHandlerTakesTheStreamWhenTheTransportCanStream) {
    VoiceCallsFixture<FakeStreamingTransport> client;
    client.transport->answer(200, kOK);
    client.transport->answer(200, kOK);
    std::vector<ProgressEvent> events;
    // The handler refers to the local vector, which therefore has to outlive the calls that use
    // the handler.
    ProgressHandler onProgress = [&](const ProgressEvent& event) { events.push_back(event); };
    client.calls.finish(kAudio, sampleOptions(), "id", 0, false, onProgress, {});
    client.calls.finish(kAudio, sampleOptions(), "id", 0, false, ProgressHandler(), {});
    // The choice depends on the handler as well as the transport: an empty ProgressHandler takes
    // the plain route even though this transport can stream.
    EXPECT_EQ(client.transport->routes(), (std::vector<std::string>{"stream", "send"}));
    EXPECT_EQ(client.transport->requests()[0].header("x-dovra-progress"), "1");
    // The second call has no handler, so the single event must come from the streamed first call.
    EXPECT_EQ(events.size(), 1u);
}

TEST(SegmentUploadTest, BuildsTheBodyAndQueryByteForByte) {
    VoiceOptions withTemplate = sampleOptions();
    withTemplate.template_ = "T";
    withTemplate.translationTarget = "zh-Hans";
    struct Case {
        const char* name;
        VoiceOptions options;
        std::int64_t seq;
        bool live;
        std::string query;
        std::string body;
    };
    // Here "seq" and "incremental=1" stand before the option items, whereas finish appends
    // "incremental=1" after them. "live=1" comes last and is left out entirely when not live.
    // Sequence 0 is valid and is sent, and the body has neither a "segments" nor a "rest" part.
    const Case cases[] = {
        {"live", sampleOptions(), 3, true,
         "seq=3&incremental=1&strength=3&style=standard&translationTarget=&live=1",
         part("languages", R"(["ja-JP","en-US"])") +
             part("dictionary", "Dovra\tdobra, ドブラ\nKubernetes", true) + audioPartAndClose()},
        {"not live, with a template", withTemplate, 0, false,
         "seq=0&incremental=1&strength=3&style=standard&translationTarget=zh-Hans",
         part("writingTemplate", "T", true) + part("languages", R"(["ja-JP","en-US"])") +
             part("dictionary", "Dovra\tdobra, ドブラ\nKubernetes", true) + audioPartAndClose()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCallsFixture<FakeTransport> client;
        // An empty object is enough: unlike finish, a segment upload does not demand a matching
        // strength or any text in the answer.
        client.transport->answer(200, "{}");
        client.calls.uploadSegment(kAudio, c.options, "v1.2.seg", c.seq, c.live, {});
        ASSERT_EQ(client.transport->requests().size(), 1u);
        const HTTPRequest request = client.transport->requests()[0];
        EXPECT_EQ(withPlainBoundary(request, boundaryOf(request)), c.body);
        EXPECT_EQ(pathOf(request.url), "http://127.0.0.1:43117/api/v1/voice/segment");
        EXPECT_EQ(queryOf(request.url), c.query);
        EXPECT_EQ(request.timeout, 60);
        EXPECT_EQ(request.header("X-Dovra-Voice-Request"), "v1.2.seg");
    }
}

TEST(SegmentUploadTest, ReadsTheLiveDraftOnlyWhenAskedAndComplete) {
    struct Case {
        const char* name;
        bool live;
        std::string answer;
        std::optional<LiveDraft> expected;
    };
    // A malformed or missing draft gives nullopt and not an exception, so the upload itself still
    // succeeds. Fractional parts are cut, 2.9 to 2, but strings and booleans are refused as
    // numbers. The raw flag counts at the top level or inside "live", and only as a real true: 1
    // leaves it false.
    const Case cases[] = {
        {"plain", true, R"({"live":{"text":"abc","parts":2}})", LiveDraft{2, "abc", false}},
        {"not asked", false, R"({"live":{"text":"abc","parts":2}})", std::nullopt},
        {"raw at the top", true, R"({"live":{"text":" a ","parts":1},"liveRaw":true})",
         LiveDraft{1, " a ", true}},
        {"raw inside", true, R"({"live":{"text":"a","parts":1,"liveRaw":true}})",
         LiveDraft{1, "a", true}},
        {"raw as 1", true, R"({"live":{"text":"a","parts":1},"liveRaw":1})",
         LiveDraft{1, "a", false}},
        {"fractional parts", true, R"({"live":{"text":"a","parts":2.9}})",
         LiveDraft{2, "a", false}},
        {"parts missing", true, R"({"live":{"text":"a"}})", std::nullopt},
        {"parts a string", true, R"({"live":{"text":"a","parts":"2"}})", std::nullopt},
        {"parts a boolean", true, R"({"live":{"text":"a","parts":true}})", std::nullopt},
        {"text a number", true, R"({"live":{"text":1,"parts":1}})", std::nullopt},
        {"live a string", true, R"({"live":"abc"})", std::nullopt},
        {"empty body", true, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCallsFixture<FakeTransport> client;
        client.transport->answer(200, c.answer);
        EXPECT_EQ(client.calls.uploadSegment(kAudio, sampleOptions(), "id", 1, c.live, {}),
                  c.expected);
    }
}

TEST(SegmentUploadTest, ResendsOnceAfter401AndReportsTheSecond) {
    VoiceCallsFixture<FakeTransport> client;
    // Two refusals are queued because the first is answered with a resend; only the second reaches
    // the caller.
    client.transport->answer(401, R"({"error":"token_expired"})");
    client.transport->answer(401, R"({"error":"token_expired"})");
    // The inner block checks the error's contents and rethrows, so the outer macro still sees an
    // APIError. If nothing were thrown, the inner check would be skipped and the outer one would
    // fail.
    EXPECT_THROW(
        try {
            client.calls.uploadSegment(kAudio, sampleOptions(), "id", 1, true, {});
        } catch (const APIError& error) {
            EXPECT_EQ(error, APIError(401, "token_expired"));
            throw;
        },
        APIError);
    const auto requests = client.transport->requests();
    ASSERT_EQ(requests.size(), 2u);
    // Equal bodies mean that the boundary is kept across the resend and the body is not built anew
    // with another one.
    EXPECT_EQ(requests[0].body, requests[1].body);
    EXPECT_EQ(client.tokenCalls(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace dovra
