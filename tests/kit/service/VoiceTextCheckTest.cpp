/*
 * Checks how a voice answer is turned into text or into an APIError, first on parsed JSON and then
 * through the polling calls. The static checks compare the answer with the options that were asked
 * for, so a successful status alone is not enough. The polling tests queue answers on the
 * fixture's transport, call result or resultText, and then inspect the recorded request and token
 * calls. Answers are consumed in the order they were queued, so that order decides which call sees
 * which answer.
 */
#include "tests/kit/service/VoiceCallsFixture.hpp"

#include "platform/APIError.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <variant>

namespace dovra {
namespace {

using testing_support::FakeTransport;
using testing_support::pathOf;
using testing_support::queryOf;
using testing_support::sampleOptions;
using testing_support::VoiceCallsFixture;

// Changes just the three values that the answer is compared with; the default strength equals the
// one in sampleOptions.
VoiceOptions asking(std::string style, std::string target, std::int64_t strength = 3) {
    VoiceOptions options = sampleOptions();
    options.style = std::move(style);
    options.translationTarget = std::move(target);
    options.strength = strength;
    return options;
}

using Outcome = std::variant<std::string, APIError>;

// When several things are wrong, the first in this order decides the error. An answer lacking the
// target and also reporting strength 1 gives translation_unavailable, not strength_unavailable.
TEST(VoiceTextCheckTest, ComparesTargetStrengthStyleThenText) {
    struct Case {
        const char* name;
        VoiceOptions options;
        std::string answer;
        Outcome expected;
    };
    const APIError noTranslation(503, "translation_unavailable");
    const APIError noStrength(503, "strength_unavailable");
    const APIError noStyle(503, "style_unavailable");
    const APIError noSpeech(422, "no_speech");
    // A reported strength of 3.7 is cut to 3 and matches, unlike in VoiceOptions::fromJson, where
    // a fraction is refused. The boolean case asks for strength 1 so that reading true as 1 would
    // wrongly match. 1e300 does not fit a 64-bit integer and has to count as a mismatch. Blank
    // text includes the ideographic space U+3000, so trimming must cover more than ASCII.
    const Case cases[] = {
        {"plain", asking("standard", ""), R"({"text":" Hi. \n","strength":3})", std::string("Hi.")},
        {"standard needs no styleMode", asking("standard", ""),
         R"({"text":"Hi","strength":3,"styleMode":"x"})", std::string("Hi")},
        {"no target asked needs none", asking("standard", ""),
         R"({"text":"Hi","strength":3,"translationTarget":"de"})", std::string("Hi")},
        {"all matched", asking("business", "en"),
         R"({"text":"Hi","strength":3,"styleMode":"business","translationTarget":"en"})",
         std::string("Hi")},
        {"strength as a whole double", asking("standard", ""), R"({"text":"Hi","strength":3.0})",
         std::string("Hi")},
        {"strength with a fraction cut", asking("standard", ""), R"({"text":"Hi","strength":3.7})",
         std::string("Hi")},
        {"other target", asking("standard", "en"),
         R"({"text":"Hi","strength":3,"translationTarget":"de"})", noTranslation},
        {"target missing", asking("standard", "en"), R"({"text":"Hi","strength":3})",
         noTranslation},
        {"target before strength", asking("standard", "en"), R"({"text":"Hi","strength":1})",
         noTranslation},
        {"other strength", asking("standard", ""), R"({"text":"Hi","strength":4})", noStrength},
        {"strength as text", asking("standard", ""), R"({"text":"Hi","strength":"3"})", noStrength},
        {"strength as a boolean", asking("standard", "", 1), R"({"text":"Hi","strength":true})",
         noStrength},
        {"strength huge", asking("standard", ""), R"({"text":"Hi","strength":1e300})", noStrength},
        {"strength before style", asking("business", ""), R"({"text":"Hi","strength":2})",
         noStrength},
        {"style missing", asking("business", ""), R"({"text":"Hi","strength":3})", noStyle},
        {"other style", asking("business", ""),
         R"({"text":"Hi","strength":3,"styleMode":"casual"})", noStyle},
        {"style before text", asking("business", ""), R"({"text":" ","strength":3})", noStyle},
        {"blank text", asking("standard", ""), R"({"text":" \n\t\u3000 ","strength":3})", noSpeech},
        {"text missing", asking("standard", ""), R"({"strength":3})", noSpeech},
        {"text a number", asking("standard", ""), R"({"text":5,"strength":3})", noSpeech},
        {"empty answer", asking("standard", ""), "", noStrength},
        {"empty answer with a target", asking("standard", "en"), "", noTranslation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty text is not valid JSON and would make parse throw, so an empty answer is
        // represented by an empty object.
        const Json answer = c.answer.empty() ? Json::object() : Json::parse(c.answer);
        try {
            const std::string text = DovraVoiceCalls::voiceText(answer, c.options);
            // Text and error share one variant, so an unexpected throw, or a missing one, fails as
            // an ordinary mismatch with the case name attached.
            EXPECT_EQ(Outcome(text), c.expected);
        } catch (const APIError& error) {
            EXPECT_EQ(Outcome(error), c.expected);
        }
    }
}

TEST(VoiceTextCheckTest, ResultTakesHeardAndInstructionOnlyAsText) {
    const VoiceOptions options = asking("standard", "");
    EXPECT_EQ(
        DovraVoiceCalls::voiceTextResult(Json::parse(R"({"text":"A","strength":3})"), options),
        (VoiceTextResult{"A", "", std::nullopt}));
    // Unlike text, heardText keeps its surrounding spaces. An empty userInstruction stays "",
    // which is distinct from the nullopt of a missing one.
    EXPECT_EQ(
        DovraVoiceCalls::voiceTextResult(
            Json::parse(R"({"text":"A","strength":3,"heardText":" a ","userInstruction":""})"),
            options),
        (VoiceTextResult{"A", " a ", ""}));
    // Values of the wrong type count as missing here and do not fail the answer.
    EXPECT_EQ(DovraVoiceCalls::voiceTextResult(
                  Json::parse(R"({"text":"A","strength":3,"heardText":1,"userInstruction":null})"),
                  options),
              (VoiceTextResult{"A", "", std::nullopt}));
}

TEST(VoiceResultPollTest, AsksWithTheIdInTheQueryAndAnEmptyBody) {
    struct Case {
        std::string id;
        std::string query;
    };
    // The id is percent-encoded, and an empty one still yields "id=" instead of being dropped or
    // rejected by the client.
    const Case cases[] = {
        {"v1.1700000000000.0f8c6b1e-2d3a-4c5b-8e9f-0123456789ab",
         "id=v1.1700000000000.0f8c6b1e-2d3a-4c5b-8e9f-0123456789ab"},
        {"a b+c", "id=a%20b%2Bc"},
        {"", "id="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        VoiceCallsFixture<FakeTransport> client;
        client.transport->answer(200, R"({"text":"Done","strength":3,"heardText":"done"})");
        EXPECT_EQ(client.calls.result(c.id, sampleOptions(), {}),
                  (VoiceTextResult{"Done", "done", std::nullopt}));
        const HTTPRequest request = client.transport->requests().at(0);
        EXPECT_EQ(pathOf(request.url), "http://127.0.0.1:43117/api/v1/voice/result");
        EXPECT_EQ(queryOf(request.url), c.query);
        EXPECT_EQ(request.method, "POST");
        // The body is an empty JSON object, not zero bytes, which fits the JSON content type
        // checked below.
        EXPECT_EQ(stringOf(request.body), "{}");
        EXPECT_EQ(request.timeout, 60);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // The id travels in the query alone; the request header that uploads use for it must be
        // absent.
        EXPECT_EQ(request.header("X-Dovra-Voice-Request"), std::nullopt);
        EXPECT_EQ(request.header("x-dovra-progress"), std::nullopt);
    }
}

TEST(VoiceResultPollTest, PassesThePendingRefusalOnAndResendsOnceOn401) {
    VoiceCallsFixture<FakeTransport> client;
    // The first call uses up the 401 and the 409, leaving the 200 for the second call.
    client.transport->answer(401);
    client.transport->answer(
        409, R"({"error":"voice_request_pending","state":"processing","retryAfterSeconds":4})");
    client.transport->answer(200, R"({"text":"Late","strength":3})");
    try {
        client.calls.resultText("id", sampleOptions(), {});
        ADD_FAILURE() << "a pending answer must throw";
    } catch (const APIError& error) {
        // The state and the retry delay from the body must reach the caller along with the code.
        EXPECT_EQ(error, APIError(409, "voice_request_pending", "processing", 4));
    }
    // Checked before the next call, which may ask for a token again. The second entry is the
    // forced refresh after the 401.
    EXPECT_EQ(client.tokenCalls(), (std::vector<bool>{false, true}));
    // Getting "Late" here shows that the 409 was not resent: a resend would have consumed this
    // answer within the first call.
    EXPECT_EQ(client.calls.resultText("id", sampleOptions(), {}), "Late");
}

TEST(VoiceResultPollTest, ChecksTheAnswerAgainstTheOptionsGiven) {
    VoiceCallsFixture<FakeTransport> client;
    // The answer reports strength 2 while sampleOptions asks for 3, so status 200 still ends in an
    // error.
    client.transport->answer(200, R"({"text":"Late","strength":2})");
    EXPECT_THROW(client.calls.result("id", sampleOptions(), {}), APIError);
}

}  // namespace
}  // namespace dovra
