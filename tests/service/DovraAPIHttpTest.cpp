// The service client through the program's own transport over real HTTP: the token refresh
// and single resend, the answer check's fields as a real server sends them, the exact bytes
// of JSON bodies, and the streaming route.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "tests/service/HttpTestSupport.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Given to the transport below and expected back unchanged in the user-agent header of a recorded
// request.
constexpr const char* kAgent = "DovraVoice/1.0 (client test)";

// Returns the APIError the call throws, or nullopt if it returns normally, so callers assert on
// the optional before reading it. Exceptions of other types pass through and fail the test.
std::optional<APIError> apiErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const APIError& error) {
        return error;
    }
    return std::nullopt;
}

// The token provider hands out "t1" until it is forced to refresh, then "t2".
class DovraAPIHttpTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // The base ends in "/_standin", so the path "echo" arrives as "/_standin/echo". Each
        // provider call records its force flag under the mutex, which lets tests check when a
        // refresh was forced as well as which token was sent.
        api = std::make_unique<DovraAPI>(baseUrl() + "/_standin", transport,
                                         [this](bool force, std::stop_token) {
                                             std::lock_guard lock(mutex_);
                                             tokenCalls_.push_back(force);
                                             return std::string(force ? "t2" : "t1");
                                         });
    }

    // Copies the list under the same lock the provider takes, so the caller can compare it without
    // holding the mutex.
    std::vector<bool> tokenCalls() {
        std::lock_guard lock(mutex_);
        return tokenCalls_;
    }

    // Gives the authorization headers for one path in the order the requests were recorded, which
    // shows which token each attempt carried.
    std::vector<std::string> authorizations(const std::string& path) {
        std::vector<std::string> seen;
        for (const auto& request : standin().requests(path))
            seen.push_back(request.header("authorization"));
        return seen;
    }

    std::shared_ptr<URLSessionTransport> transport = std::make_shared<URLSessionTransport>(kAgent);
    std::unique_ptr<DovraAPI> api;

private:
    std::mutex mutex_;
    std::vector<bool> tokenCalls_;
};

TEST_F(DovraAPIHttpTest, UnauthorizedIsRefreshedOnceAndSentAgain) {
    // Since t2 alone is valid, the first attempt with t1 gets a 401. The provider is then called
    // with force, and the second attempt succeeds.
    standin().setTokens({"t2"});
    Json echoed = api->postJSON("echo", {{"b", 1}, {"a", 2}}, DovraAPI::defaultTimeout, {});
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["headers"]["authorization"], "Bearer t2");
    EXPECT_THAT(tokenCalls(), ElementsAre(false, true));
    EXPECT_THAT(authorizations("/_standin/echo"), ElementsAre("Bearer t1", "Bearer t2"));
    // The resend is the same request with the new token.
    auto sent = standin().requests("/_standin/echo");
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(sent[0].header("content-type"), sent[1].header("content-type"));
}

TEST_F(DovraAPIHttpTest, ASecondUnauthorizedIsReportedNotRetried) {
    // With no valid token the refreshed t2 is refused as well. The client must stop after two
    // attempts, or it would go on refreshing for as long as the server says 401.
    standin().setTokens({});
    auto error = apiErrorOf([&] { api->getJSON("echo", "a=1", DovraAPI::defaultTimeout, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIError(401, "unauthorized"));
    EXPECT_THAT(tokenCalls(), ElementsAre(false, true));
    EXPECT_THAT(authorizations("/_standin/echo"), ElementsAre("Bearer t1", "Bearer t2"));
}

TEST_F(DovraAPIHttpTest, ForbiddenIsRetriedOnlyForAnUnverifiedEmail) {
    // The stand-in refuses t1 as unverified; the refreshed t2 goes through.
    standin().setTokens({"t2"}, {"t1"});
    Json echoed = api->getJSON("echo", "", DovraAPI::defaultTimeout, {});
    EXPECT_EQ(echoed["headers"]["accept"], "application/json");
    EXPECT_THAT(authorizations("/_standin/echo"), ElementsAre("Bearer t1", "Bearer t2"));

    // The marker anywhere in the body counts, even in plain text.
    standin().reset();
    // The scripted 403 answers the first request whatever its token. The resend gets past the
    // used-up script to the real echo, which needs t2 to be valid.
    standin().setTokens({"t2"});
    standin().script(
        {{"path", "/_standin/echo"}, {"status", 403}, {"body", "your email_not_verified yet"}});
    EXPECT_NO_THROW(api->postJSON("echo", json::object(), DovraAPI::defaultTimeout, {}));
    EXPECT_THAT(authorizations("/_standin/echo"), ElementsAre("Bearer t1", "Bearer t2"));

    // Any other refusal is reported at once.
    standin().reset();
    // No tokens are set after this reset, and none are needed: the script answers the single
    // request itself.
    standin().script(
        {{"path", "/_standin/echo"}, {"status", 403}, {"json", {{"error", "forbidden"}}}});
    auto error =
        apiErrorOf([&] { api->postJSON("echo", json::object(), DovraAPI::defaultTimeout, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIError(403, "forbidden"));
    EXPECT_EQ(standin().requests("/_standin/echo").size(), 1u);

    // Raw uploads are resent for 401 only, never for 403.
    standin().reset();
    // The same refusal as in the first part, where the GET was resent. This time the upload must
    // report it after one request.
    standin().setTokens({"t2"}, {"t1"});
    error = apiErrorOf([&] {
        api->postData("echo", "", bytesOf("audio"), "audio/mp4", {}, DovraAPI::defaultTimeout, {});
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIError(403, "email_not_verified"));
    EXPECT_EQ(standin().requests("/_standin/echo").size(), 1u);
    EXPECT_THAT(tokenCalls(), ElementsAre(false, true, false, true, false, false));
}

TEST_F(DovraAPIHttpTest, FailingAnswersBecomeTheirErrorsAsSentOverHttp) {
    // The script part leaves out path, status and headers, which the loop adds for every case.
    struct Case {
        const char* name;
        int status;
        json headers;
        json script;  // the body part of the script: "json" or "body"
        APIError expected;
    };
    // The wait comes from the Retry-After header if that is a nonzero whole number: 30 beats the
    // body's 5, and -5 and +7 are taken with their sign. For 0 or a date the body's number counts,
    // cut to whole seconds, so 2.9 gives 2. A string "30" in the body is ignored and leaves 0. A
    // missing or empty "error" becomes "request_failed", while an empty "state" is kept as an
    // empty string, distinct from nullopt for a missing one.
    const std::vector<Case> cases = {
        {"HeaderBeatsBody",
         429,
         {{"Retry-After", "30"}},
         {{"json", {{"error", "rate_limited"}, {"retryAfterSeconds", 5}}}},
         APIError(429, "rate_limited", std::nullopt, 30)},
        {"ZeroHeaderFallsBackToBody",
         503,
         {{"Retry-After", "0"}},
         {{"json", {{"retryAfterSeconds", 12}, {"state", "draining"}}}},
         APIError(503, "request_failed", "draining", 12)},
        {"DateHeaderFallsBackToBody",
         503,
         {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         {{"json", {{"retryAfterSeconds", 2.9}}}},
         APIError(503, "request_failed", std::nullopt, 2)},
        {"NegativeHeader",
         429,
         {{"Retry-After", "-5"}},
         {{"json", json::object()}},
         APIError(429, "request_failed", std::nullopt, -5)},
        {"SignedHeader",
         429,
         {{"Retry-After", "+7"}},
         {{"json", json::object()}},
         APIError(429, "request_failed", std::nullopt, 7)},
        {"DigitsInAStringDoNotCount",
         503,
         json::object(),
         {{"json", {{"retryAfterSeconds", "30"}}}},
         APIError(503, "request_failed", std::nullopt, 0)},
        {"BodyThatIsNotJson",
         500,
         json::object(),
         {{"body", "<html>oops</html>"}},
         APIError(500, "request_failed", std::nullopt, 0)},
        {"EmptyErrorAndEmptyState",
         400,
         json::object(),
         {{"json", {{"error", ""}, {"state", ""}}}},
         APIError(400, "request_failed", "", 0)},
        // Not followed: the redirect itself is the failing answer.
        {"Redirect",
         302,
         {{"Location", "/_standin/health"}},
         {{"json", {{"error", "moved"}}}},
         APIError(302, "moved", std::nullopt, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json script = c.script;
        script["path"] = "/_standin/limited";
        script["status"] = c.status;
        script["headers"] = c.headers;
        standin().script(script);
        auto error = apiErrorOf([&] { api->getJSON("limited", "", DovraAPI::defaultTimeout, {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected) << error->what() << " retryAfter " << error->retryAfter;
    }
    // The redirect case pointed here, so an empty list proves that the transport did not follow
    // the Location header.
    EXPECT_TRUE(standin().requests("/_standin/health").empty());
}

TEST_F(DovraAPIHttpTest, JsonBodiesGoOutCompactWithSortedKeys) {
    standin().script({{"path", "/_standin/things"}, {"json", {{"ok", true}}}});
    // Keys are given out of order at both levels to show the sorting. The values cover number and
    // string formats: 3.0 is written as 3 and 2.5 stays, quotes are escaped, and the slash and the
    // non-ASCII characters go out as they are.
    Json body = {{"zeta", "\u00E9 \u2603 \"q\" /"},
                 {"b", 1},
                 {"a", {{"d", {1, 2.5}}, {"c", nullptr}}},
                 {"n", 3.0}};
    // The leading slash does not double the separator: "/things" and "things" style paths both
    // join the base with one slash.
    EXPECT_EQ(api->postJSON("/things", body, DovraAPI::longTimeout, {}), Json({{"ok", true}}));

    auto sent = standin().requests("/_standin/things");
    ASSERT_EQ(sent.size(), 1u);
    // The raw string is compared, not parsed JSON, because parsing would hide changes in key
    // order, spacing and escapes.
    EXPECT_EQ(sent[0].body,
              "{\"a\":{\"c\":null,\"d\":[1,2.5]},\"b\":1,\"n\":3,\"zeta\":\"\u00E9 \u2603 "
              "\\\"q\\\" /\"}");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer t1");
    EXPECT_EQ(sent[0].header("user-agent"), kAgent);
    // This call has no progress handler, so it must not ask for a streamed answer.
    EXPECT_EQ(sent[0].headers.count("x-dovra-progress"), 0u);
}

TEST_F(DovraAPIHttpTest, AStreamedRequestReportsProgressAndAnswersWithTheResultLine) {
    // Builds the script for one streamed answer: three JSON lines, each sent as its own chunk. The
    // last line carries the real status and body, which the client has to use in place of the HTTP
    // status of the stream.
    auto stream = [](int status, const json& body) {
        return json{
            {"path", "/_standin/voice/finish"},
            {"contentType", "application/x-ndjson"},
            {"chunks",
             {{{"data", json{{"type", "progress"}, {"stage", "accepted"}}.dump() + "\n"}},
              {{"data",
                json{{"type", "progress"}, {"stage", "recognized"}, {"live", "so far"}}.dump() +
                    "\n"}},
              {{"data",
                json{{"type", "result"}, {"status", status}, {"body", body}}.dump() + "\n"}}}}};
    };
    // The real answer inside the stream says 401 the first time: that is refreshed like any 401.
    standin().script(
        json::array({stream(401, {{"error", "unauthorized"}}), stream(200, {{"text", "done"}})}));

    EventLog log;
    ProgressHandler handler = log.handler();
    std::string target = api->url("voice/finish");
    // The client calls this again for the resend with the new token. Target, body and request id
    // are fixed here, so both attempts belong to the same voice request.
    DovraAPI::RequestBuilder build = [&](const std::string& token) {
        HTTPRequest request =
            DovraAPI::jsonRequest(target, {{"audio", "AAAA"}}, DovraAPI::longTimeout, token);
        request.setHeader("X-Dovra-Voice-Request", "v1.1.abc");
        return request;
    };
    // The first stream ends in 401, which leads to a forced refresh and a second stream. The body
    // of that second result line is what comes back.
    Json answer = api->sendAuthorized(&handler, build, {});
    EXPECT_EQ(answer, Json({{"text", "done"}}));

    auto sent = standin().requests("/_standin/voice/finish");
    ASSERT_EQ(sent.size(), 2u);
    // The resend must ask for progress again and repeat the id and body; apart from the token
    // nothing may differ.
    for (const auto& request : sent) {
        EXPECT_EQ(request.header("x-dovra-progress"), "1");
        EXPECT_EQ(request.header("x-dovra-voice-request"), "v1.1.abc");
        EXPECT_EQ(request.body, R"({"audio":"AAAA"})");
    }
    EXPECT_EQ(sent[1].header("authorization"), "Bearer t2");
    std::vector<ProgressEvent> stages;
    // Upload events are dropped so that the exact comparison below covers the stages and live text
    // alone.
    for (const auto& event : log.events()) {
        if (!std::holds_alternative<ProgressUpload>(event)) stages.push_back(event);
    }
    const ProgressEvent accepted = ProgressStage{"accepted", 0, 0};
    const ProgressEvent recognized = ProgressStage{"recognized", 0, 0};
    const ProgressEvent live = ProgressLive{"so far", false};
    // The "recognized" line yields two events, the stage and then its live text. The sequence
    // appears twice because the refused first attempt had already reported its progress before its
    // 401 arrived in the last line.
    EXPECT_THAT(stages, ElementsAre(accepted, recognized, live, accepted, recognized, live));

    // Without a handler the same call goes out plainly and gets the whole answer.
    standin().script({{"path", "/_standin/voice/finish"}, {"json", {{"text", "plain"}}}});
    // perform takes a finished request and returns the raw bytes of the answer, so the body is
    // compared as text without JSON parsing.
    EXPECT_EQ(api->perform(build("t1"), nullptr, {}).data, bytesOf(R"({"text":"plain"})"));
    EXPECT_EQ(standin().requests("/_standin/voice/finish").back().headers.count("x-dovra-progress"),
              0u);
}

}  // namespace
}  // namespace dovra::test
