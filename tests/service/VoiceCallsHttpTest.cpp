#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/Multipart.hpp"
#include "service/VoiceOptions.hpp"
#include "tests/service/HttpTestSupport.hpp"
#include "tests/support/StandinTest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>

namespace dovra {
namespace {

// The literal is split because f is a hex digit: written in one piece, the escape would read on
// into "ftyp". The NUL bytes, line breaks and dashes in the audio check that the upload is handled
// as binary and that only the real boundary ends a part.
constexpr char kAudioBytes[] =
    "\0\0\0\x18"
    "ftypM4A \r\n--not-a-boundary\r\n";
// Built from a pointer range, since a C string would end at the first NUL. The minus one drops the
// literal's terminator, which leaves 32 bytes.
const Bytes kAudio(kAudioBytes, kAudioBytes + sizeof kAudioBytes - 1);

// The fixed strength and style are what the query checks below expect. The translation target
// keeps its default, which shows up there as an empty value.
VoiceOptions optionsWith(std::string dictionary, std::string templateText = "") {
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    options.languages = {"en-US", "ja-JP"};
    options.dictionary = std::move(dictionary);
    options.template_ = std::move(templateText);
    return options;
}

// Turns the outcome into one comparable string, such as "409 voice_request_pending", or "ok" when
// nothing is thrown. Any other exception type passes through and fails the test.
std::string apiErrorOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const APIError& error) {
        return std::to_string(error.status) + " " + error.code;
    }
}

// The voice calls over the program's transport against the stand-in's voice and polish paths.
// The token provider hands out a stale token until it is forced to refresh.
class VoiceCallsHttpTest : public test::StandinTest {
protected:
    void SetUp() override {
        test::StandinTest::SetUp();
        standin().setStateDocument("tokens", {{"valid", {"fresh-token"}}});
        api_ =
            std::make_shared<DovraAPI>(baseUrl(), transport_, [this](bool force, std::stop_token) {
                // Counts forced calls only, so a test can tell a refresh from an ordinary token
                // read. The provider does not remember a refresh: with fresh_ false, the next
                // unforced call gets the stale token again.
                if (force) ++refreshes_;
                return std::string(force || fresh_ ? "fresh-token" : "stale-token");
            });
        calls_ = std::make_unique<DovraVoiceCalls>(api_);
    }

    // Writes a voice document with a single entry, keyed by request id. The script is either a
    // plain string, the recognized text, or an object with more fields.
    void scriptVoice(const std::string& id, const nlohmann::json& script) {
        standin().setStateDocument("voice", {{"byRequest", {{id, script}}}});
    }

    // Gives a null value when there is no job document or no such id. Calling at() on that null
    // throws, so a missing job fails the test rather than passing unnoticed.
    nlohmann::json job(const std::string& id) {
        return standin()
            .stateDocument("voiceJobs")
            .value_or(nlohmann::json::object())
            .value(id, nlohmann::json());
    }

    std::shared_ptr<URLSessionTransport> transport_ =
        std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    std::shared_ptr<DovraAPI> api_;
    std::unique_ptr<DovraVoiceCalls> calls_;
    // Atomic because the token provider may run on a thread other than the test's own, as when a
    // finish is started through std::async.
    std::atomic<int> refreshes_{0};
    bool fresh_ = true;
};

// The scripted text comes back twice: raw, and cleaned up. Cleaning folds the double space,
// capitalizes both sentences and replaces the alias "dobra" with its dictionary term, giving
// "Hello world. This is Dovra".
TEST_F(VoiceCallsHttpTest, FinishUploadIsReadPartByPartAndAnswered) {
    scriptVoice("v1.1.a", {{"text", "hello  world. this is dobra"}, {"instruction", "none given"}});
    // In a dictionary line, a tab separates the term from its comma-separated aliases. The
    // non-ASCII alias and the CRLF in the template must reach the server unchanged, as the job
    // record confirms.
    const VoiceOptions options = optionsWith("Dovra\tdobra, ドブラ", "Dear team,\r\nRegards");
    const VoiceTextResult result =
        calls_->finish(kAudio, options, "v1.1.a", 0, false, ProgressHandler(), {});
    EXPECT_EQ(result, (VoiceTextResult{"Hello world. This is Dovra", "hello  world. this is dobra",
                                       "none given"}));

    const nlohmann::json finish = job("v1.1.a").at("finish");
    EXPECT_EQ(finish.at("languages"), nlohmann::json({"en-US", "ja-JP"}));
    EXPECT_EQ(finish.at("dictionary"), "Dovra\tdobra, ドブラ");
    EXPECT_EQ(finish.at("writingTemplate"), "Dear team,\r\nRegards");
    EXPECT_EQ(finish.at("audioBytes"), kAudio.size());
    EXPECT_EQ(finish.at("segments"), 0);
    const auto requests = standin().requests("/v1/voice/finish");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "strength=3&style=standard&translationTarget=");
    EXPECT_EQ(requests[0].header("x-dovra-voice-request"), "v1.1.a");
    // Without a progress handler the request must not ask for progress; header() yields an empty
    // string here. The streamed test below expects "1".
    EXPECT_EQ(requests[0].header("x-dovra-progress"), "");
}

// Passing a handler is what turns on streaming. The live event carries the raw text, while the
// returned result is capitalized.
TEST_F(VoiceCallsHttpTest, StreamedFinishReportsItsStagesAndLiveText) {
    scriptVoice("v1.2.s", "streamed words");
    test::EventLog log;
    const VoiceTextResult result =
        calls_->finish(kAudio, optionsWith(""), "v1.2.s", 0, false, log.handler(), {});
    EXPECT_EQ(result.text, "Streamed words");
    std::vector<std::string> stages;
    for (const ProgressStage& stage : log.only<ProgressStage>()) stages.push_back(stage.name);
    EXPECT_EQ(stages, (std::vector<std::string>{"accepted", "recognized", "drafted"}));
    EXPECT_EQ(log.only<ProgressLive>(), (std::vector<ProgressLive>{{"streamed words", true}}));
    // Upload events are only required to exist; their number is not fixed here.
    EXPECT_FALSE(log.only<ProgressUpload>().empty());
    EXPECT_EQ(standin().requests("/v1/voice/finish").at(0).header("x-dovra-progress"), "1");
}

TEST_F(VoiceCallsHttpTest, PendingFinishIsResolvedByPollingTheResult) {
    // Two pending answers are used up in order: the finish takes the first, the first poll takes
    // the second, and the second poll gets the text.
    scriptVoice("v1.3.p", {{"text", "late words"}, {"pending", 2}});
    const VoiceOptions options = optionsWith("");
    try {
        calls_->finish(kAudio, options, "v1.3.p", 0, false, ProgressHandler(), {});
        // Without this line, a finish that wrongly returned normally would skip the catch block
        // and its check.
        ADD_FAILURE() << "the first answer is pending";
    } catch (const APIError& error) {
        EXPECT_EQ(error, APIError(409, "voice_request_pending", "processing", 1));
    }
    EXPECT_EQ(apiErrorOf([&] { calls_->result("v1.3.p", options, {}); }),
              "409 voice_request_pending");
    EXPECT_EQ(calls_->result("v1.3.p", options, {}),
              (VoiceTextResult{"Late words", "late words", std::nullopt}));
    // Reading a result does not consume it, so this third poll still finds the text. An id that
    // was never used gives 404 instead of pending.
    EXPECT_EQ(calls_->resultText("v1.3.p", options, {}), "Late words");
    EXPECT_EQ(apiErrorOf([&] { calls_->result("v1.3.unknown", options, {}); }),
              "404 voice_result_missing");
    EXPECT_EQ(standin().requests("/v1/voice/result").at(0).query, "id=v1.3.p");
}

// Two segments are uploaded, so a finish that names three is refused and one that names two
// succeeds. The answer joins the segment texts in order and ignores the scripted "never heard"
// text.
TEST_F(VoiceCallsHttpTest, SegmentsCarryLiveTextAndTheFinishNamesThem) {
    scriptVoice("v1.4.g", {{"segments", {{"1", "first part"}, {"2", "second part"}}},
                           {"text", "never heard"}});
    const VoiceOptions options = optionsWith("");
    EXPECT_EQ(calls_->uploadSegment(kAudio, options, "v1.4.g", 1, true, {}),
              (LiveDraft{1, "first part", true}));
    // With live off, the upload succeeds but has no draft to return.
    EXPECT_EQ(calls_->uploadSegment(kAudio, options, "v1.4.g", 2, false, {}), std::nullopt);
    EXPECT_EQ(apiErrorOf([&] {
                  calls_->finish(kAudio, options, "v1.4.g", 3, true, ProgressHandler(), {});
              }),
              "409 voice_segment_missing");
    const VoiceTextResult result =
        calls_->finish(kAudio, options, "v1.4.g", 2, true, ProgressHandler(), {});
    EXPECT_EQ(result.text, "First part second part");
    // The true passed to finish arrives as restQuiet in the recorded job.
    EXPECT_EQ(job("v1.4.g").at("finish").at("restQuiet"), true);
    EXPECT_EQ(standin().requests("/v1/voice/segment").at(0).query,
              "seq=1&incremental=1&strength=3&style=standard&translationTarget=&live=1");
}

// A finish can reach the service before the last segment upload on another connection.
TEST_F(VoiceCallsHttpTest, AFinishWaitsForASegmentStillOnItsWay) {
    scriptVoice("v1.4.w", {{"segments", {{"0", "early part"}, {"1", "late part"}}}});
    const VoiceOptions options = optionsWith("");
    calls_->uploadSegment(kAudio, options, "v1.4.w", 0, false, {});
    // The finish blocks until the missing segment arrives, so it needs a thread of its own.
    // Without std::launch::async the call could be deferred until get().
    auto finished = std::async(std::launch::async, [&] {
        return calls_->finish(kAudio, options, "v1.4.w", 2, true, ProgressHandler(), {}).text;
    });
    // Makes sure the finish has reached the server before segment 1 is sent; otherwise the upload
    // could win the race and the waiting would go untested.
    standin().waitForRequests("/v1/voice/finish", 1);
    calls_->uploadSegment(kAudio, options, "v1.4.w", 1, false, {});
    EXPECT_EQ(finished.get(), "Early part late part");
}

// The service keeps the result of a finish whose answer never reached the client, so the
// result poll finds it.
TEST_F(VoiceCallsHttpTest, AResultServedThenCutIsFoundByThePoll) {
    scriptVoice("v1.4.c", "kept words");
    // The server handles the finish in full and then drops the connection instead of answering.
    // The client sees no HTTP status at all, which is reported as status 0 with the code
    // "network".
    standin().script({{"path", "/v1/voice/finish"}, {"then", "serve"}, {"cut", true}});
    const VoiceOptions options = optionsWith("");
    EXPECT_EQ(apiErrorOf([&] {
                  calls_->finish(kAudio, options, "v1.4.c", 0, false, ProgressHandler(), {});
              }),
              "0 network");
    EXPECT_EQ(calls_->resultText("v1.4.c", options, {}), "Kept words");
}

// The cleaning trims and folds spaces and matches aliases without regard to case, so both "kube"
// and "K8S" become Kubernetes. A term without aliases, such as Dovra, still corrects its own
// casing. Text of nothing but white space is refused.
TEST_F(VoiceCallsHttpTest, PolishAppliesTheDeterministicRules) {
    const VoiceOptions options = optionsWith("Kubernetes\tkube, k8s\nDovra");
    EXPECT_EQ(
        calls_->polish("  deploy it to kube.   use K8S with dovra now  ", options, "v1.5.a", {}),
        "Deploy it to Kubernetes. Use Kubernetes with Dovra now");
    EXPECT_EQ(calls_->polishText("ship it? yes", options, "v1.5.b", {}), "Ship it? Yes");
    EXPECT_EQ(apiErrorOf([&] { calls_->polish(" \n ", options, "v1.5.c", {}); }),
              "422 no_clear_content");

    // Index 1 is the polishText call, the second polish request of this test.
    const nlohmann::json body = nlohmann::json::parse(standin().requests("/v1/polish").at(1).body);
    EXPECT_EQ(body.at("inputMode"), "dictation");
    EXPECT_EQ(body.at("recognizer"), "device");
}

// A translation needs a script and gives 503 without one. A revision does not: for "v1.6.d" the
// server tidies the note and returns the trimmed instruction. A revision has no recognized speech,
// so the middle field is empty.
TEST_F(VoiceCallsHttpTest, TranslationAndRevisionAnswersAreScripted) {
    standin().setStateDocument(
        "polish",
        {{"byRequest",
          {{"v1.6.t", {{"translation", "Good morning"}}},
           {"v1.6.r", {{"text", "A formal note."}, {"instruction", "make it formal"}}}}}});
    VoiceOptions toEnglish = optionsWith("");
    toEnglish.translationTarget = "en";
    EXPECT_EQ(calls_->polishText("おはよう", toEnglish, "v1.6.t", {}), "Good morning");
    EXPECT_EQ(apiErrorOf([&] { calls_->polishText("おはよう", toEnglish, "v1.6.none", {}); }),
              "503 translation_unavailable");
    EXPECT_EQ(calls_->revise("a note", "formal please", toEnglish, "v1.6.r", {}),
              (VoiceTextResult{"A formal note.", "", "make it formal"}));
    EXPECT_EQ(calls_->revise("a note", "  shorter  ", toEnglish, "v1.6.d", {}),
              (VoiceTextResult{"A note", "", "shorter"}));
}

// The stale token is refused, the client forces one refresh and sends the request again. The two
// bodies must be identical, so the retry repeats the same multipart boundary.
TEST_F(VoiceCallsHttpTest, AStaleTokenIsRefreshedOnceAndAnUnknownOneRefused) {
    fresh_ = false;
    scriptVoice("v1.7.a", "words");
    EXPECT_EQ(calls_->finishBasic(kAudio, optionsWith(""), "v1.7.a", {}), "Words");
    EXPECT_EQ(refreshes_, 1);
    const auto requests = standin().requests("/v1/voice/finish");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer stale-token");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh-token");
    EXPECT_EQ(requests[0].body, requests[1].body);

    // Now even the refreshed token is refused. The client forces one more refresh, bringing the
    // count to 2, and then reports the 401 instead of trying again.
    standin().setStateDocument("tokens", {{"valid", nlohmann::json::array()}});
    EXPECT_EQ(
        apiErrorOf([&] { calls_->uploadSegment(kAudio, optionsWith(""), "v1.7.b", 1, true, {}); }),
        "401 unauthorized");
    EXPECT_EQ(refreshes_, 2);
}

TEST_F(VoiceCallsHttpTest, MalformedUploadsAreRefused) {
    // The good body, the content type and the hand-written body share one boundary, so that each
    // bad case is refused only for the defect it names.
    const std::string boundary = newMultipartBoundary();
    const std::string good =
        stringOf(multipartVoiceBody(boundary, optionsWith("").formFields(), kAudio));
    struct Case {
        const char* name;
        std::string contentType;
        std::string body;
        std::string query;
        std::string expected;
    };
    const std::string type = multipartContentType(boundary);
    const std::string options = "strength=3&style=standard&translationTarget=";
    // Most cases change one thing in the good upload. Cutting the last 4 characters removes the
    // final dashes and line break, so the closing delimiter looks like an ordinary one. The
    // segments case has no incremental flag in its query. The last case has a valid body and fails
    // on its options, hence the different code.
    const Case cases[] = {
        {"good", type, good, options, "200"},
        {"no closing delimiter", type, good.substr(0, good.size() - 4), options,
         "400 invalid_multipart"},
        {"another boundary", multipartContentType("Other"), good, options, "400 invalid_multipart"},
        {"not multipart", "application/json", good, options, "400 invalid_multipart"},
        {"no audio part", type,
         "--" + boundary +
             "\r\nContent-Disposition: form-data; name=\"languages\"\r\n\r\n[]\r\n--" + boundary +
             "\r\nContent-Disposition: form-data; name=\"dictionary\"\r\nContent-Type: text/plain; "
             "charset=UTF-8\r\n\r\n\r\n--" +
             boundary + "--\r\n",
         options, "400 invalid_multipart"},
        {"languages not compact", type,
         stringOf(multipartVoiceBody(boundary,
                                     {{"languages", "[ \"en\" ]", std::nullopt},
                                      {"dictionary", "", "text/plain; charset=UTF-8"}},
                                     kAudio)),
         options, "400 invalid_multipart"},
        {"segments without incremental", type,
         stringOf(multipartVoiceBody(boundary,
                                     {{"segments", "2", std::nullopt},
                                      {"languages", "[]", std::nullopt},
                                      {"dictionary", "", "text/plain; charset=UTF-8"}},
                                     kAudio)),
         options, "400 invalid_multipart"},
        {"strength missing", type, good,
         "style=standard&translationTarget=", "400 invalid_options"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round gets a text to answer with, so a refusal cannot come from a missing script.
        standin().setStateDocument("voice", {{"nextTexts", {"words"}}});
        HTTPRequest request;
        request.method = "POST";
        request.url = baseUrl() + "/v1/voice/finish?" + c.query;
        request.setHeader("Content-Type", c.contentType);
        request.setHeader("Authorization", "Bearer fresh-token");
        request.setHeader("X-Dovra-Voice-Request", std::string("v1.8.") + c.name);
        request.body = bytesOf(c.body);
        // Sent by the transport directly, because the voice client would build a well-formed body
        // itself.
        const HTTPResponse answer = transport_->send(request, {});
        std::string outcome = std::to_string(answer.status);
        if (answer.status != 200) {
            try {
                // Used here to parse the error code out of the answer. If it did not throw, the
                // outcome would stay a bare status and the comparison would fail.
                APIError::check(answer.status, answer.data, answer.headers);
            } catch (const APIError& error) {
                outcome += " " + error.code;
            }
        }
        EXPECT_EQ(outcome, c.expected);
    }
}

}  // namespace
}  // namespace dovra
