/*
 * Checks the pure parts of the reading and polish calls: building the JSON body and HTTP request,
 * turning a server answer into a result or an APIError, and issuing request ids. The body is also
 * the answer key, so the bytes sent and the key that identifies a request have to match exactly.
 * Parsing is table-driven: a case pairs a raw answer and the asked targets with a one-line summary
 * of the result or the error. No network is used, and time comes from a FakeClock.
 */
#include "foundation/FakeClock.hpp"
#include "foundation/Localization.hpp"
#include "platform/APIError.hpp"
#include "selection/SelectionCall.hpp"
#include "service/VoiceOptions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovra {
namespace {

// "ok: <text>|<source>|<target>", or the APIError's status and code.
std::string outcome(const std::function<ReadingResult()>& parse) {
    // Folding success and failure into one string lets a single table hold both. Exceptions other
    // than APIError pass through and fail the test.
    try {
        const ReadingResult result = parse();
        return "ok: " + result.text + "|" + result.sourceLanguage + "|" + result.target;
    } catch (const APIError& error) {
        return std::to_string(error.status) + " " + error.code;
    }
}

TEST(ReadingRequestTest, TheBodyNamesAFallbackOnlyWhenThereIsAnother) {
    EXPECT_EQ(ReadingRequest::body("Hi", "ja", "en"),
              Json::parse(R"({"text":"Hi","inputMode":"reading","translationTarget":"ja",
                              "readingFallbackTarget":"en"})"));
    EXPECT_EQ(ReadingRequest::body("Hi", "en", ""),
              Json::parse(R"({"text":"Hi","inputMode":"reading","translationTarget":"en"})"));
    // A fallback equal to the target is left out just like an empty one, so the server is not
    // offered the same language twice.
    EXPECT_EQ(ReadingRequest::body("Hi", "en", "en"),
              Json::parse(R"({"text":"Hi","inputMode":"reading","translationTarget":"en"})"));
}

TEST(ReadingRequestTest, TheRequestCarriesTheBodyAsItsKeyUnderTheRequestId) {
    const Json body = ReadingRequest::body("Grüße", "ja", "en");
    const HTTPRequest request =
        ReadingRequest::urlRequest("token-1", "http://127.0.0.1:9/v1/polish", body, "v1.5.id");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/polish");
    EXPECT_EQ(request.timeout, 900);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("X-Dovra-Polish-Request"), "v1.5.id");
    // The key is the compact JSON with sorted names and unescaped UTF-8. Sorting matters because
    // equal bodies must give equal keys, whatever order their fields were set in.
    const std::string key = SelectionCall::answerKey(body);
    EXPECT_EQ(key,
              "{\"inputMode\":\"reading\",\"readingFallbackTarget\":\"en\",\"text\":\"Grüße\","
              "\"translationTarget\":\"ja\"}");
    EXPECT_EQ(stringOf(request.body), key);

    // A body that is not an object, or holds a number JSON cannot express, has the empty key
    // instead of raising an error.
    EXPECT_EQ(SelectionCall::answerKey(Json::array()), "");
    EXPECT_EQ(SelectionCall::answerKey(Json::object({{"x", std::nan("")}})), "");
}

TEST(ReadingRequestTest, ParsesAnAnswerInTheOrderOfItsChecks) {
    struct Case {
        std::string answer;
        std::string target;
        std::string fallback;
        std::string expected;
    };
    // The answer's target must be the asked one or the fallback, otherwise the result is a 503. So
    // "en" passes for "ja" with fallback "en" but fails when the fallback is empty. The text is
    // then trimmed and must not be blank, otherwise a 422. A missing or malformed source language
    // is no error: it becomes "und".
    const std::vector<Case> cases = {
        {R"({"text":" Hallo ","translationTarget":"de","sourceLanguage":"en"})", "de", "en",
         "ok: Hallo|en|de"},
        {R"({"text":"Hello","translationTarget":"en"})", "ja", "en", "ok: Hello|und|en"},
        {R"({"text":"Hello","translationTarget":"en"})", "ja", "", "503 translation_unavailable"},
        {R"({"text":"Hello","translationTarget":"fr"})", "ja", "en", "503 translation_unavailable"},
        {R"({"text":"Hello"})", "ja", "en", "503 translation_unavailable"},
        {R"({"text":"Hello","translationTarget":1})", "ja", "en", "503 translation_unavailable"},
        // The target is checked before the text.
        {R"({"text":" ","translationTarget":"fr"})", "ja", "en", "503 translation_unavailable"},
        {R"({"text":" \n","translationTarget":"ja"})", "ja", "en", "422 no_clear_content"},
        {R"({"translationTarget":"ja"})", "ja", "en", "422 no_clear_content"},
        {R"({"text":7,"translationTarget":"ja"})", "ja", "en", "422 no_clear_content"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"pt-BR"})", "ja", "en",
         "ok: x|pt-BR|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"zh-Hant-TW"})", "ja", "en",
         "ok: x|zh-Hant-TW|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"ast-abcdefgh-12"})", "ja", "en",
         "ok: x|ast-abcdefgh-12|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"english"})", "ja", "en",
         "ok: x|und|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"en-US-posix-x"})", "ja", "en",
         "ok: x|und|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"en-"})", "ja", "en",
         "ok: x|und|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"e"})", "ja", "en",
         "ok: x|und|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"ja\n"})", "ja", "en",
         "ok: x|und|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":"日本"})", "ja", "en",
         "ok: x|und|ja"},
        {R"({"text":"x","translationTarget":"ja","sourceLanguage":null})", "ja", "en",
         "ok: x|und|ja"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] {
                      return ReadingRequest::parse(Json::parse(c.answer), c.target, c.fallback);
                  }),
                  c.expected)
            << c.answer;
    }
    // A tag of 100,003 bytes must be turned down like any other malformed one, with its length
    // causing no failure of its own. It is built in code because it would swamp the table.
    const std::string longTag = "en-" + std::string(100000, 'a');
    EXPECT_EQ(outcome([&] {
                  return ReadingRequest::parse(
                      Json{{"text", "x"}, {"translationTarget", "ja"}, {"sourceLanguage", longTag}},
                      "ja", "en");
              }),
              "ok: x|und|ja");
}

TEST(ReadingRequestTest, APolishAnswerNeedsTheAskedTargetAndAText) {
    // The cases hold pointers to these two objects, so they have to outlive the table.
    VoiceOptions plain;
    VoiceOptions toEnglish;
    toEnglish.translationTarget = "en";
    struct Case {
        std::string answer;
        const VoiceOptions* options;
        std::string expected;
    };
    // Without an asked target the answer's own target is ignored, as "de" with plain options
    // shows. With "en" asked, a missing or different target is a 503, even though a text is there.
    // Unlike a reading, a polished text keeps its outer blanks: " As is " comes back unchanged,
    // while a blank one is still a 422.
    const std::vector<Case> cases = {
        {R"({"text":" As is "})", &plain, " As is "},
        {R"({"text":"x","translationTarget":"de"})", &plain, "x"},
        {R"({"text":"x","translationTarget":"en"})", &toEnglish, "x"},
        {R"({"text":"x"})", &toEnglish, "503 translation_unavailable"},
        {R"({"text":"x","translationTarget":"de"})", &toEnglish, "503 translation_unavailable"},
        {R"({"text":"  ","translationTarget":"en"})", &toEnglish, "422 no_clear_content"},
        {R"({"text":["x"]})", &plain, "422 no_clear_content"},
        {R"({})", &plain, "422 no_clear_content"},
    };
    for (const Case& c : cases) {
        std::string got;
        try {
            got = SelectionCall::parsePolish(Json::parse(c.answer), *c.options);
        } catch (const APIError& error) {
            got = std::to_string(error.status) + " " + error.code;
        }
        EXPECT_EQ(got, c.expected) << c.answer;
    }
}

TEST(SelectionCallTest, KeepsOneRequestIdPerKey) {
    auto clock = std::make_shared<FakeClock>(Date::fromMillisecondsSince1970(1700000000123));
    SelectionCall call(clock);
    const std::string first = call.requestID("{\"text\":\"a\"}");
    EXPECT_THAT(first, testing::MatchesRegex(
                           "v1\\.1700000000123\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                           "[0-9a-f]{12}"));
    // The clock moves on, yet the same key keeps its first id, so a repeated request can be
    // recognized as the same one. The new key below takes the new time.
    clock->setDate(Date::fromMillisecondsSince1970(1800000000000));
    EXPECT_EQ(call.requestID("{\"text\":\"a\"}"), first);
    const std::string second = call.requestID("{\"text\":\"b\"}");
    EXPECT_NE(second, first);
    EXPECT_THAT(second, testing::StartsWith("v1.1800000000000."));
}

TEST(SelectionMessagesTest, TheUnverifiedAddressTextComesFromTheKitsOwnTable) {
    const std::string text = SelectionMessages::emailNotVerified();
    EXPECT_EQ(text, l10n::text("auth.email_not_verified", l10n::kKitTable));
    // Equality alone would also hold if both sides gave back the bare key, so the key itself is
    // ruled out as the text.
    EXPECT_NE(text, "auth.email_not_verified");
}

}  // namespace
}  // namespace dovra
