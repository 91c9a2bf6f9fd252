#include "selection/SelectionCall.hpp"
#include "service/VoiceOptions.hpp"
#include "tests/selection/SelectionHttpFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <set>
#include <string>
#include <vector>

namespace dovra {
namespace {

using test::outcomeOf;
using Json = nlohmann::json;

// The stand-in's translation of one chunk: the target, then the text with its first letter
// capitalised.
std::string translated(const std::string& target, std::string text) {
    // Subtracting 32 turns an ASCII small letter into its capital, as 'a' (97) into 'A' (65).
    // Other first characters stay as they are, and the empty check comes first because text[0] is
    // read.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 32);
    return "[" + target + "] " + text;
}

class SelectionCallHttpTest : public test::SelectionHttpTest {};

// Targets are matched exactly, with case: "zh-hans" and "EN" are refused just like the empty and
// the unknown one. The 400 is raised locally, as the empty request list at the end proves.
TEST_F(SelectionCallHttpTest, AnUnsupportedTargetSendsNothing) {
    const auto call = newCall();
    for (const std::string target : {"", "zz", "zh-hans", "EN"}) {
        EXPECT_EQ(outcomeOf([&] { call->translate(api_, "Hello", target, "en", {}); }),
                  "400 invalid_translation_target")
            << target;
    }
    EXPECT_TRUE(polishRequests().empty());
}

TEST_F(SelectionCallHttpTest, SendsOneReadingRequestWithItsIdAndToken) {
    // The spaces and the line break around the text travel in the request but are absent from the
    // result.
    const ReadingResult result = newCall()->translate(api_, " hello there \n", "ja", "en", {});
    EXPECT_EQ(result, (ReadingResult{"[ja] Hello there", "en", "ja"}));

    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer fresh-token");
    // The id is "v1.", a run of digits, a dot and 36 characters of hex digits and hyphens.
    EXPECT_THAT(idOf(requests[0]), testing::MatchesRegex("v1\\.[0-9]+\\.[0-9a-f-]{36}"));
    // A short text goes as it stands, untrimmed; English needs no fallback.
    EXPECT_EQ(requests[0].body,
              R"({"inputMode":"reading","readingFallbackTarget":"en","text":" hello there \n",)"
              R"("translationTarget":"ja"})");
    // An empty fallback leaves the readingFallbackTarget key out of the body altogether; it is not
    // sent as an empty string.
    newCall()->translate(api_, "hello", "en", "", {});
    EXPECT_EQ(polishRequests().at(1).body,
              R"({"inputMode":"reading","text":"hello","translationTarget":"en"})");
}

TEST_F(SelectionCallHttpTest, ARetryResendsOnlyTheMissingChunksUnderTheirFirstIds) {
    // 12000 characters are cut into chunks of 5000, 5000 and 2000. Different letters keep the
    // chunks distinct, since equal chunks would share one request.
    const std::string text =
        std::string(5000, 'a') + std::string(5000, 'b') + std::string(2000, 'c');
    // An empty object stands for the usual answer. The second chunk fails with 503 once; because
    // of "times" 1, its resend under the same id gets the usual answer, and the third script waits
    // for the third chunk's new id.
    scriptInOrder(
        Json::array({Json::object(),
                     {{"error", {{"status", 503}, {"code", "service_unavailable"}}}, {"times", 1}},
                     Json::object()}));
    const auto call = newCall();
    EXPECT_EQ(outcomeOf([&] { call->translate(api_, text, "ja", "en", {}); }),
              "503 service_unavailable");
    // Chunks go out one after another and the first failure ends the call, so the third was not
    // sent yet.
    ASSERT_EQ(polishRequests().size(), 2u);

    // This has to be the same call object: it holds the first chunk's answer and the id of the
    // failed one. A new call would send three requests again.
    const ReadingResult result = call->translate(api_, text, "ja", "en", {});
    EXPECT_EQ(result.text, translated("ja", std::string(5000, 'a')) +
                               translated("ja", std::string(5000, 'b')) +
                               translated("ja", std::string(2000, 'c')));
    EXPECT_EQ(result.sourceLanguage, "en");
    EXPECT_EQ(result.target, "ja");

    // The four requests are, in order, the a chunk, the failed b chunk, the b chunk again and the
    // c chunk.
    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(bodyOf(requests[0]).at("text"), std::string(5000, 'a'));
    EXPECT_EQ(bodyOf(requests[1]).at("text"), std::string(5000, 'b'));
    EXPECT_EQ(requests[2].body, requests[1].body);
    EXPECT_EQ(idOf(requests[2]), idOf(requests[1]));
    EXPECT_EQ(bodyOf(requests[3]).at("text"), std::string(2000, 'c'));
    // The resend at index 2 is left out because it shares its id with index 1; the three different
    // chunks must have three different ids.
    EXPECT_EQ(
        (std::set<std::string>{idOf(requests[0]), idOf(requests[1]), idOf(requests[3])}).size(),
        3u);
}

TEST_F(SelectionCallHttpTest, PunctuationAloneIsGivenBackWithoutARequest) {
    // 2000 times three characters makes 6000, more than one chunk of 5000, so the shortcut is
    // shown to hold for long text as well. The surrounding whitespace is trimmed from the result,
    // and the source is "und" as no answer named one.
    std::string punctuation;
    for (int i = 0; i < 2000; ++i) punctuation += "-,;";
    const ReadingResult result =
        newCall()->translate(api_, "  " + punctuation + " \n", "ja", "en", {});
    EXPECT_EQ(result, (ReadingResult{punctuation, "und", "ja"}));
    EXPECT_TRUE(polishRequests().empty());
}

TEST_F(SelectionCallHttpTest, TheFirstAnsweredChunkFixesSourceAndTarget) {
    // Two chunks of Japanese: the first comes back in the fallback and without a source, the
    // second in the target with one.
    std::string text;
    // Each of these characters takes three bytes in UTF-8. The 6000 characters are 18000 bytes but
    // still make two chunks, so the length is not counted in bytes. The chunks differ in length
    // and therefore are not merged into one request.
    for (int i = 0; i < 6000; ++i) text += "\u3042";
    scriptInOrder(Json::array({{{"translationTarget", "en"}, {"text", "first"}},
                               {{"sourceLanguage", "ja"}, {"text", "second"}}}));
    const ReadingResult result = newCall()->translate(api_, text, "ja", "en", {});
    // The first answer settles "und" and "en" for the whole result. The second chunk's own source
    // "ja" is ignored, and its text is still appended.
    EXPECT_EQ(result, (ReadingResult{"firstsecond", "und", "en"}));

    // One script serves each of the next two calls: a target that is neither the asked one nor the
    // fallback, then a null target. Both are refused even though the answer itself succeeded.
    scriptInOrder(Json::array({{{"translationTarget", "de"}}, {{"translationTarget", nullptr}}}));
    EXPECT_EQ(outcomeOf([&] { newCall()->translate(api_, "eins", "ja", "en", {}); }),
              "503 translation_unavailable");
    EXPECT_EQ(outcomeOf([&] { newCall()->translate(api_, "zwei", "ja", "en", {}); }),
              "503 translation_unavailable");
    // Without a fallback the fallback's answer is refused too.
    scriptInOrder(Json::array({{{"translationTarget", "en"}}}));
    EXPECT_EQ(outcomeOf([&] { newCall()->translate(api_, "drei", "ja", "", {}); }),
              "503 translation_unavailable");
}

TEST_F(SelectionCallHttpTest, OnlyAWellFormedSourceLanguageIsKept) {
    struct Case {
        // Held as Json, not as a string, so that null and a number can be sent too.
        Json sourceLanguage;
        std::string expected;
    };
    // Region and script subtags are kept with their case. An overlong word, an empty string and
    // values of another type all become "und" without failing the translation.
    const std::vector<Case> cases = {
        {"pt-BR", "pt-BR"},    {"zh-Hant-TW", "zh-Hant-TW"},
        {"portuguese", "und"}, {nullptr, "und"},
        {42, "und"},           {"", "und"},
    };
    for (const Case& c : cases) {
        scriptInOrder(Json::array({{{"sourceLanguage", c.sourceLanguage}}}));
        EXPECT_EQ(newCall()->translate(api_, "texto " + c.expected, "de", "en", {}).sourceLanguage,
                  c.expected)
            << c.sourceLanguage.dump();
    }
}

TEST_F(SelectionCallHttpTest, ABlankAnswerIsNotKeptAndIsAskedForAgain) {
    // The blank answer is given once. It must not be stored as the chunk's result, or the second
    // translate would return it from memory; the id is kept, so the repeat goes out under the same
    // one.
    scriptInOrder(Json::array({{{"text", " \n "}, {"times", 1}}}));
    const auto call = newCall();
    EXPECT_EQ(outcomeOf([&] { call->translate(api_, "hello", "fr", "en", {}); }),
              "422 no_clear_content");
    EXPECT_EQ(call->translate(api_, "hello", "fr", "en", {}).text, "[fr] Hello");
    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(idOf(requests[1]), idOf(requests[0]));
}

TEST_F(SelectionCallHttpTest, TwoEqualChunksMakeOneRequest) {
    // The 10000 characters split into two identical chunks of 5000. One answer fills both places
    // in the result.
    const std::string half(5000, 'q');
    const ReadingResult result = newCall()->translate(api_, half + half, "ko", "en", {});
    EXPECT_EQ(result.text, translated("ko", half) + translated("ko", half));
    EXPECT_EQ(polishRequests().size(), 1u);
}

TEST_F(SelectionCallHttpTest, AStaleTokenIsResentOnceUnderTheSameId) {
    // With fresh_ off the provider returns "stale-token" until it is called with force, and
    // refreshes_ counts those forced calls. The 401 therefore leads to exactly one refresh and one
    // resend.
    fresh_ = false;
    EXPECT_EQ(newCall()->translate(api_, "hello", "it", "en", {}).text, "[it] Hello");
    EXPECT_EQ(refreshes_, 1);
    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer stale-token");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh-token");
    EXPECT_EQ(idOf(requests[1]), idOf(requests[0]));
    EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(SelectionCallHttpTest, AStopEndsTheRequestInFlightAndTheRetryReusesItsId) {
    scriptInOrder(Json::array({{{"hold", "stopped"}, {"times", 1}}}));
    const auto call = newCall();
    std::stop_source stop;
    // translate blocks until it is answered or stopped, so it runs on its own thread while the
    // test thread requests the stop.
    auto running = std::async(std::launch::async, [&] {
        return outcomeOf([&] { call->translate(api_, "hello", "es", "en", stop.get_token()); });
    });
    // Waiting until the request is held makes sure the stop hits it in flight. Without this wait
    // the stop could come before anything was sent, and the test would show the other case,
    // checked at the end.
    standin().waitForHeld("/v1/polish#stopped", 1);
    stop.request_stop();
    EXPECT_EQ(running.get(), "cancelled");
    // The client left, so the held answer ends without a release.
    standin().waitForHeld("/v1/polish#stopped", 0);

    EXPECT_EQ(call->translate(api_, "hello", "es", "en", {}).text, "[es] Hello");
    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(idOf(requests[1]), idOf(requests[0]));

    // A token stopped beforehand cancels the call before it sends anything, so the count stays at
    // two.
    std::stop_source early;
    early.request_stop();
    EXPECT_EQ(
        outcomeOf([&] { newCall()->translate(api_, "other", "es", "en", early.get_token()); }),
        "cancelled");
    EXPECT_EQ(polishRequests().size(), 2u);
}

TEST_F(SelectionCallHttpTest, PolishSendsTheSelectionBodyAndChecksAnAskedTarget) {
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    // A dictionary line holds the wanted spelling, a tab and the form to replace: "kube" in the
    // text comes back as "Kubernetes".
    options.dictionary = "Kubernetes\tkube";
    const auto call = newCall();
    EXPECT_EQ(call->polish(api_, "  deploy to kube.  ", options, {}), "Deploy to Kubernetes.");
    const auto requests = polishRequests();
    ASSERT_EQ(requests.size(), 1u);
    // Parsed bodies are compared, so key order does not matter here. The text goes untrimmed, and
    // the empty translation target adds no key.
    EXPECT_EQ(bodyOf(requests[0]),
              Json::parse(R"({"text":"  deploy to kube.  ","dictionary":"Kubernetes\tkube",
                              "strength":3,"inputMode":"selection","styleMode":"standard"})"));
    EXPECT_FALSE(idOf(requests[0]).empty());
    // Answered before: taken from the call's memory.
    EXPECT_EQ(call->polish(api_, "  deploy to kube.  ", options, {}), "Deploy to Kubernetes.");
    EXPECT_EQ(polishRequests().size(), 1u);

    options.translationTarget = "en";
    EXPECT_EQ(outcomeOf([&] { newCall()->polish(api_, "bonjour", options, {}); }),
              "503 translation_unavailable");
    scriptInOrder(Json::array({{{"translation", "Hello"}}}));
    EXPECT_EQ(newCall()->polish(api_, "bonjour", options, {}), "Hello");
    // The target is cleared so that the blank text is judged as a plain polish, which ends in 422.
    options.translationTarget.clear();
    EXPECT_EQ(outcomeOf([&] { newCall()->polish(api_, " \n", options, {}); }),
              "422 no_clear_content");
}

// The stand-in's reading mode refuses what the card never sends.
TEST_F(SelectionCallHttpTest, TheStandinRefusesMalformedReadingRequests) {
    // Each body breaks one rule: no target, an unknown target, wrong case, text that is not a
    // string, a fallback equal to the target, an unknown fallback, and a key that reading mode
    // does not take.
    const std::vector<std::string> bodies = {
        R"({"inputMode":"reading","text":"x"})",
        R"({"inputMode":"reading","text":"x","translationTarget":"zz"})",
        R"({"inputMode":"reading","text":"x","translationTarget":"zh-hans"})",
        R"({"inputMode":"reading","text":1,"translationTarget":"ja"})",
        R"({"inputMode":"reading","text":"x","translationTarget":"ja","readingFallbackTarget":"ja"})",
        R"({"inputMode":"reading","text":"x","translationTarget":"ja","readingFallbackTarget":"xx"})",
        R"({"inputMode":"reading","text":"x","translationTarget":"ja","dictionary":""})",
    };
    const std::string url = api_->url("v1/polish");
    for (const std::string& body : bodies) {
        // The headers come from the real request builder, but the body is replaced afterwards.
        // This gets the malformed bodies past the checks SelectionCall makes before sending.
        const DovraAPI::RequestBuilder build = [&](const std::string& token) {
            HTTPRequest request = ReadingRequest::urlRequest(token, url, Json::object(), "v1.1.x");
            request.body = bytesOf(body);
            return request;
        };
        EXPECT_EQ(outcomeOf([&] { api_->sendAuthorized(nullptr, build, {}); }),
                  "400 invalid_request")
            << body;
    }
}

}  // namespace
}  // namespace dovra
