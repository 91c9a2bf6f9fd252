/*
 * Checks DovraAPI against fake transports and a scripted token source, without a network. A call
 * forms its URL, asks for a token, sends, and after certain rejections forces one token refresh
 * and sends the same request once more. The tests script the answers in order, then compare the
 * recorded requests, the token calls and the result or exception. Raw uploads, progress streaming
 * and account deletion follow their own rules on resending and routing, and have their own tests.
 */
#include "service/DovraAPI.hpp"

#include "foundation/CancellationError.hpp"
#include "platform/APIError.hpp"
#include "tests/kit/service/FakeTransports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

namespace dovra {
namespace {

using testing_support::FakeStreamingTransport;
using testing_support::FakeTransport;

constexpr const char* kBase = "http://127.0.0.1:43117";

// Hands out "t1", "t2", ... and records whether each call forced a refresh.
class TokenSource {
public:
    DovraAPI::TokenProvider provider() {
        // The callback holds a plain pointer to this object, so the TokenSource must outlive the
        // DovraAPI that uses it.
        return [this](bool forceRefresh, std::stop_token) {
            std::lock_guard guard(lock_);
            calls_.push_back(forceRefresh);
            // The call is recorded before this check, so failOnCall(2) fires when the list has
            // just reached two entries, and the failed call is counted too. Rethrowing the stored
            // pointer keeps the exception's own type.
            if (failOn_ && *failOn_ == calls_.size()) std::rethrow_exception(failure_);
            // The number in the token tells which provider call it came from: "t2" in a request
            // proves that the refreshed token was used.
            return "t" + std::to_string(calls_.size());
        };
    }
    // The `call`-th call (counting from 1) throws `error`.
    template <class E>
    void failOnCall(std::size_t call, E error) {
        failOn_ = call;
        failure_ = std::make_exception_ptr(std::move(error));
    }
    std::vector<bool> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    mutable std::mutex lock_;
    std::vector<bool> calls_;
    std::optional<std::size_t> failOn_;
    std::exception_ptr failure_;
};

// Joins a transport, a token source and the API built on both. The order of the members matters:
// api is initialized from the two above it and is destroyed before them, so its provider does not
// outlive the tokens.
template <class Transport>
struct Client {
    std::shared_ptr<Transport> transport = std::make_shared<Transport>();
    TokenSource tokens;
    std::shared_ptr<DovraAPI> api = std::make_shared<DovraAPI>(kBase, transport, tokens.provider());
};

template <class F>
APIError apiErrorOf(F&& call) {
    // Exceptions of other types are not caught and fail the test by themselves. When nothing is
    // thrown, the failure is recorded and a placeholder error is returned, so that callers can
    // still compare values.
    try {
        call();
    } catch (const APIError& error) {
        return error;
    }
    ADD_FAILURE() << "no APIError thrown";
    return APIError(-1, "none");
}

TEST(DovraAPIURLTest, BuildsUrlsFromPathsAndQueries) {
    struct Case {
        std::string base;
        std::string path;
        std::string query;
        std::string expected;
    };
    // One slash is put between base and path, and a single slash on either side is absorbed. A
    // second leading slash is kept, so "//v1/x" leaves two in the URL. The path is percent-encoded
    // here, with a blank becoming "%20" and "%" becoming "%25", while the query must arrive
    // already encoded and is used as it is.
    const Case cases[] = {
        {kBase, "v1/polish", "", "http://127.0.0.1:43117/v1/polish"},
        {kBase, "/v1/polish", "", "http://127.0.0.1:43117/v1/polish"},
        {"http://127.0.0.1:43117/", "/v1/polish", "", "http://127.0.0.1:43117/v1/polish"},
        {"https://api.example.com/base", "v1/x", "", "https://api.example.com/base/v1/x"},
        {kBase, "//v1/x", "", "http://127.0.0.1:43117//v1/x"},
        {kBase, "v1/sync/a b%?#", "", "http://127.0.0.1:43117/v1/sync/a%20b%25%3F%23"},
        {kBase, "v1/voice/result", "id=v1.1.a%20b&wait=1",
         "http://127.0.0.1:43117/v1/voice/result?id=v1.1.a%20b&wait=1"},
        {kBase, "v1/x", "", "http://127.0.0.1:43117/v1/x"},
    };
    for (const auto& c : cases) {
        DovraAPI api(c.base, std::make_shared<FakeTransport>(),
                     [](bool, std::stop_token) { return ""; });
        EXPECT_EQ(api.url(c.path, c.query), c.expected) << c.path;
        if (c.query.empty()) {
            EXPECT_EQ(api.url(c.path), c.expected);
        }
    }
}

TEST(DovraAPIURLTest, UnformableUrlsFailWithAnErrorBeforeAnySend) {
    const APIError invalid = APIError::local(std::string(DovraAPI::invalidURLCode));
    Client<FakeTransport> client;
    // Queries are not repaired: a raw blank, a broken percent escape and a bare quote are each
    // refused, as is a path that is not valid UTF-8.
    EXPECT_EQ(apiErrorOf([&] { client.api->url("v1/x", "a b"); }), invalid);
    EXPECT_EQ(apiErrorOf([&] { client.api->url("v1/x", "a=%zz"); }), invalid);
    EXPECT_EQ(apiErrorOf([&] { client.api->url("v1/\xFF"); }), invalid);
    EXPECT_EQ(apiErrorOf([&] { client.api->getJSON("v1/x", "q=\"", 60, {}); }), invalid);

    // This second API shares the client's transport and tokens, so the two checks at the end cover
    // its calls as well. They show that the URL is formed before a token is asked for.
    DovraAPI badBase("not a url", client.transport, client.tokens.provider());
    EXPECT_EQ(apiErrorOf([&] { badBase.postJSON("v1/x", Json::object(), 60, {}); }), invalid);
    EXPECT_EQ(apiErrorOf([&] { badBase.deleteAccount("id", {}); }), invalid);
    EXPECT_TRUE(client.tokens.calls().empty());
    EXPECT_TRUE(client.transport->requests().empty());
}

// One row of the resend table: the first answer, whether a second attempt must follow, and the
// error to expect.
struct ResendCase {
    const char* name;
    std::int64_t firstStatus;
    std::string firstBody;
    bool resent;
    std::optional<APIError> thrown;  // else the second answer's {"ok":true}
};

// A 401 leads to a resend whatever its body is. A 403 does so only if "email_not_verified" occurs
// somewhere in the raw body, even inside a longer word or beside a byte that is not valid UTF-8.
// The name one letter short does not count, and a 500 is passed on at once.
const ResendCase kResendCases[] = {
    {"401 resent", 401, "", true, std::nullopt},
    {"403 unverified error code", 403, R"({"error":"email_not_verified"})", true, std::nullopt},
    {"403 unverified inside a message", 403,
     R"({"error":"forbidden","message":"is email_not_verified!"})", true, std::nullopt},
    {"403 unverified in plain text", 403, "denied: xemail_not_verifiedx \xFF", true, std::nullopt},
    {"403 other", 403, R"({"error":"forbidden"})", false, APIError(403, "forbidden")},
    {"403 near miss", 403, R"({"error":"email_not_verifie"})", false,
     APIError(403, "email_not_verifie")},
    {"500", 500, R"({"error":"boom"})", false, APIError(500, "boom")},
    {"200", 200, R"({"ok":true})", false, std::nullopt},
};

TEST(DovraAPIAuthorizedSendTest, RefreshesAndResendsAtMostOnce) {
    for (const auto& c : kResendCases) {
        SCOPED_TRACE(c.name);
        Client<FakeTransport> client;
        client.transport->answer(c.firstStatus, c.firstBody);
        // The second answer is queued only where a resend is expected.
        if (c.resent) client.transport->answer(200, R"({"ok":true})");

        const Json body = {{"text", "hi"}};
        if (c.thrown) {
            EXPECT_EQ(apiErrorOf([&] { client.api->postJSON("v1/polish", body, 900, {}); }),
                      *c.thrown);
        } else {
            EXPECT_EQ(client.api->postJSON("v1/polish", body, 900, {}), (Json{{"ok", true}}));
        }
        const auto requests = client.transport->requests();
        ASSERT_EQ(requests.size(), c.resent ? 2u : 1u);
        // The first attempt asks for a token without forcing; the resend must force a refresh,
        // because the token just used has been rejected.
        EXPECT_EQ(client.tokens.calls(),
                  (c.resent ? std::vector<bool>{false, true} : std::vector<bool>{false}));
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
        if (c.resent) {
            // The same request apart from the new token.
            HTTPRequest second = requests[1];
            EXPECT_EQ(second.header("Authorization"), "Bearer t2");
            // Putting the first token back into the copy lets one comparison cover the method,
            // URL, timeout, body and remaining headers.
            second.setHeader("Authorization", "Bearer t1");
            EXPECT_EQ(second, requests[0]);
        }
    }
}

TEST(DovraAPIAuthorizedSendTest, SecondRejectionIsThrownNotRetried) {
    // The second answer would itself qualify for a resend in both rows. It is thrown all the same,
    // which limits a call to two sends and one forced refresh.
    const std::pair<std::int64_t, std::string> seconds[] = {
        {401, R"({"error":"unauthorized"})"},
        {403, R"({"error":"email_not_verified","state":"pending"})"},
    };
    for (const auto& [status, body] : seconds) {
        Client<FakeTransport> client;
        client.transport->answer(401, R"({"error":"unauthorized"})");
        client.transport->answer(status, body);
        const APIError error = apiErrorOf([&] { client.api->getJSON("v1/usage", "", 60, {}); });
        EXPECT_EQ(error.status, status);
        EXPECT_EQ(client.transport->requests().size(), 2u);
        EXPECT_EQ(client.tokens.calls(), (std::vector<bool>{false, true}));
    }
}

TEST(DovraAPIAuthorizedSendTest, FailuresReachTheCallerUnchanged) {
    {
        Client<FakeTransport> client;
        client.tokens.failOnCall(1, APIError::loginRequired());
        EXPECT_EQ(apiErrorOf([&] { client.api->postJSON("v1/x", Json::object(), 60, {}); }),
                  APIError::loginRequired());
        // The token failed, so nothing may have been sent.
        EXPECT_TRUE(client.transport->requests().empty());
    }
    {
        // The forced refresh's own failure, not the 401 that led to it.
        Client<FakeTransport> client;
        client.tokens.failOnCall(2, APIError::local("token_refresh_failed"));
        client.transport->answer(401, R"({"error":"expired"})");
        EXPECT_EQ(apiErrorOf([&] { client.api->postJSON("v1/x", Json::object(), 60, {}); }),
                  APIError::local("token_refresh_failed"));
        EXPECT_EQ(client.transport->requests().size(), 1u);
    }
    {
        // An exception type the API cannot know shows that provider failures are neither wrapped
        // nor turned into an APIError.
        struct Unusual : std::runtime_error {
            Unusual() : std::runtime_error("unusual") {}
        };
        Client<FakeTransport> client;
        client.tokens.failOnCall(1, Unusual());
        EXPECT_THROW(client.api->getJSON("v1/x", "", 60, {}), Unusual);
    }
    {
        Client<FakeTransport> client;
        client.transport->fail(APIError::local("network"));
        EXPECT_EQ(apiErrorOf([&] { client.api->postJSON("v1/x", Json::object(), 60, {}); }),
                  APIError::local("network"));
    }
    {
        Client<FakeTransport> client;
        // The 401 leads to a resend, and that second send is cancelled. The caller must get the
        // cancellation, not the 401 that came before it.
        client.transport->answer(401);
        client.transport->fail(CancellationError());
        EXPECT_THROW(client.api->postJSON("v1/x", Json::object(), 60, {}), CancellationError);
    }
}

TEST(DovraAPIAuthorizedSendTest, StopEndsTheCallAsCancellation) {
    {
        Client<FakeTransport> client;
        std::stop_source stop;
        // With the stop requested beforehand, the call must end before it asks for a token.
        stop.request_stop();
        EXPECT_THROW(client.api->postJSON("v1/x", Json::object(), 60, stop.get_token()),
                     CancellationError);
        EXPECT_TRUE(client.tokens.calls().empty());
        EXPECT_TRUE(client.transport->requests().empty());
    }
    {
        // Stopped while the first answer (a 401) was on its way: no refresh, no resend.
        struct StoppingTransport : HTTPTransport {
            std::stop_source stop;
            int sends = 0;
            HTTPResponse send(const HTTPRequest&, std::stop_token) override {
                ++sends;
                // The stop comes from inside the send, which still returns a normal 401. The API
                // therefore has to check the token again between receiving the answer and
                // refreshing; otherwise a second provider call would appear below.
                stop.request_stop();
                return HTTPResponse{401, {}, {}};
            }
        };
        auto transport = std::make_shared<StoppingTransport>();
        TokenSource tokens;
        DovraAPI api(kBase, transport, tokens.provider());
        EXPECT_THROW(api.getJSON("v1/x", "", 60, transport->stop.get_token()), CancellationError);
        EXPECT_EQ(tokens.calls(), std::vector<bool>{false});
        EXPECT_EQ(transport->sends, 1);
    }
}

TEST(DovraAPIRequestTest, JsonBodiesAreCompactWithSortedKeys) {
    Client<FakeTransport> client;
    // A successful answer with an empty body is read as an empty object, so callers need no
    // special case for it.
    client.transport->answer(200, "");
    Json body;
    body["b"] = 1;
    body["a"] = 2;
    EXPECT_EQ(client.api->postJSON("/v1/polish", body, DovraAPI::longTimeout, {}), Json::object());

    const HTTPRequest sent = client.transport->requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, std::string(kBase) + "/v1/polish");
    EXPECT_EQ(sent.timeout, 900);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer t1");
    // The keys were set as "b" then "a" but are sent sorted, with no blanks, so equal bodies give
    // equal bytes.
    EXPECT_EQ(sent.body, bytesOf(R"({"a":2,"b":1})"));
    // A call made without a progress handler must not carry the progress header.
    EXPECT_EQ(sent.header("x-dovra-progress"), std::nullopt);
}

TEST(DovraAPIRequestTest, BodiesThatCannotBeEncodedAreSentAsEmptyObjects) {
    // Null, an array, and objects with NaN or infinity at the top or nested deeper. The JSON
    // library would write such numbers as null, so getting "{}" for the whole body means they are
    // found beforehand.
    const Json bodies[] = {
        Json(),
        Json::array({1, 2}),
        Json{{"n", std::numeric_limits<double>::quiet_NaN()}},
        Json{{"deep", {{"inf", std::numeric_limits<double>::infinity()}}}},
    };
    for (const auto& body : bodies) {
        EXPECT_EQ(stringOf(DovraAPI::jsonRequest("http://h/x", body, 5, "t").body), "{}")
            << body.dump();
    }
    // A double with no fraction is written as an integer: 3.0 becomes 3, while 1.5 stays as it is.
    EXPECT_EQ(
        stringOf(DovraAPI::jsonRequest("http://h/x", Json{{"x", 1.5}, {"w", 3.0}}, 5, "t").body),
        R"({"w":3,"x":1.5})");

    const HTTPRequest empty = DovraAPI::emptyJSONRequest("http://h/v1/voice/result", "tok");
    EXPECT_EQ(empty.method, "POST");
    EXPECT_EQ(empty.url, "http://h/v1/voice/result");
    EXPECT_EQ(empty.timeout, DovraAPI::defaultTimeout);
    EXPECT_EQ(empty.header("Authorization"), "Bearer tok");
    EXPECT_EQ(empty.header("Content-Type"), "application/json");
    EXPECT_EQ(stringOf(empty.body), "{}");
}

TEST(DovraAPIRequestTest, GetJsonAsksForJsonWithoutABody) {
    Client<FakeTransport> client;
    client.transport->answer(204, "");
    EXPECT_EQ(client.api->getJSON("v1/usage/history", "from=1&to=2", 120, {}), Json::object());
    const HTTPRequest sent = client.transport->requests().at(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.url, std::string(kBase) + "/v1/usage/history?from=1&to=2");
    EXPECT_EQ(sent.timeout, 120);
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Authorization"), "Bearer t1");
    // A GET has no body, so it names no content type and states what it accepts instead.
    EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
    EXPECT_TRUE(sent.body.empty());
}

TEST(DovraAPIPostDataTest, ReturnsRawBytesAndResendsOn401Only) {
    struct Case {
        // The expected value is either the bytes to be returned or the error to be thrown; the
        // number of scripted answers is also the number of sends expected.
        const char* name;
        std::vector<std::pair<std::int64_t, std::string>> answers;
        std::variant<std::string, APIError> expected;
    };
    // Bytes of a 2xx answer come back untouched, with no JSON parsing. Unlike the JSON calls, a
    // 403 for an unverified address is not resent here. When no error code can be read from the
    // body, as with "<html>", the code is "request_failed".
    const Case cases[] = {
        {"2xx bytes unchanged", {{200, "not json \x01"}}, std::string("not json \x01")},
        {"2xx empty", {{201, ""}}, std::string()},
        {"401 resent", {{401, ""}, {200, "ok"}}, std::string("ok")},
        {"401 twice", {{401, ""}, {401, R"({"error":"expired"})"}}, APIError(401, "expired")},
        {"403 unverified not resent",
         {{403, R"({"error":"email_not_verified"})"}},
         APIError(403, "email_not_verified")},
        {"500", {{500, "<html>"}}, APIError(500, "request_failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A streaming transport, to show the raw POST never takes the streaming route.
        Client<FakeStreamingTransport> client;
        for (const auto& [status, body] : c.answers) client.transport->answer(status, body);
        // The extra headers deliberately repeat the content type in lower case. The caller's
        // "audio/x-m4a" must replace the "audio/mp4" argument, which requires header names to be
        // compared without regard to case.
        auto call = [&] {
            return client.api->postData(
                "v1/sync/audio", "id=a%2Fb", bytesOf("RAW"), "audio/mp4",
                {{"content-type", "audio/x-m4a"}, {"X-Dovra-Voice-Request", "v1.1.x"}}, 120, {});
        };
        if (const auto* bytes = std::get_if<std::string>(&c.expected)) {
            EXPECT_EQ(call(), bytesOf(*bytes));
        } else {
            EXPECT_EQ(apiErrorOf(call), std::get<APIError>(c.expected));
        }
        const auto requests = client.transport->requests();
        ASSERT_EQ(requests.size(), c.answers.size());
        EXPECT_EQ(client.transport->routes(), std::vector<std::string>(c.answers.size(), "send"));
        EXPECT_EQ(client.tokens.calls().size(), c.answers.size());
        // The last request is the one that counts after a resend: with two answers it must carry
        // "Bearer t2" and still have the same body and headers.
        const HTTPRequest& sent = requests.back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.url, std::string(kBase) + "/v1/sync/audio?id=a%2Fb");
        EXPECT_EQ(sent.timeout, 120);
        EXPECT_EQ(sent.header("Content-Type"), "audio/x-m4a");
        EXPECT_EQ(sent.header("Authorization"), "Bearer t" + std::to_string(c.answers.size()));
        EXPECT_EQ(sent.header("x-dovra-voice-request"), "v1.1.x");
        EXPECT_EQ(sent.body, bytesOf("RAW"));
    }
}

TEST(DovraAPIPerformTest, StreamsOnlyWithAHandlerOnAStreamingTransport) {
    HTTPRequest request;
    request.method = "POST";
    request.url = std::string(kBase) + "/v1/voice/finish";
    // The header is set to "0" in advance to tell the routes apart: a plain send must leave it
    // alone, and a streamed one must change it to "1".
    request.setHeader("X-Dovra-Progress", "0");

    std::vector<ProgressEvent> events;
    const ProgressHandler handler = [&](const ProgressEvent& event) { events.push_back(event); };
    const ProgressHandler emptyHandler;
    {
        Client<FakeTransport> client;
        // With a handler but a transport that cannot stream, the call falls back to a plain send
        // and the handler hears nothing.
        client.transport->answer(200);
        client.api->perform(request, &handler, {});
        EXPECT_EQ(client.transport->requests().at(0), request);  // unchanged, header included
        EXPECT_TRUE(events.empty());
    }
    {
        Client<FakeStreamingTransport> client;
        client.transport->answer(200);
        client.transport->answer(200);
        client.transport->answer(200);
        // A null pointer and a handler holding no function both mean that nobody listens, so these
        // two take the plain route even on a streaming transport. An empty handler must not be
        // called, since that would throw.
        client.api->perform(request, nullptr, {});
        client.api->perform(request, &emptyHandler, {});
        EXPECT_EQ(client.api->perform(request, &handler, {}).status, 200);
        EXPECT_EQ(client.transport->routes(), (std::vector<std::string>{"send", "send", "stream"}));
        const auto requests = client.transport->requests();
        EXPECT_EQ(requests[0], request);
        const HTTPRequest& streamed = requests[2];
        EXPECT_EQ(streamed.header(DovraAPI::progressHeader), "1");
        EXPECT_EQ(streamed.headers.size(), request.headers.size());  // replaced, not added
        // The three calls yield a single event, so the two plain sends reported none.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<ProgressStage>(events[0]).name, "transcribing");
    }
}

TEST(DovraAPIPerformTest, AuthorizedSendStreamsBothAttempts) {
    Client<FakeStreamingTransport> client;
    client.transport->answer(401);
    client.transport->answer(200, R"({"text":"hello"})");
    int heard = 0;
    const ProgressHandler handler = [&](const ProgressEvent&) { ++heard; };
    // The request is passed as a builder, not as a finished object, because it must be made again
    // with the new token when the first one is rejected.
    const DovraAPI::RequestBuilder build = [](const std::string& token) {
        return DovraAPI::jsonRequest(std::string(kBase) + "/v1/voice/finish", Json::object(), 900,
                                     token);
    };
    EXPECT_EQ(client.api->sendAuthorized(&handler, build, {}), (Json{{"text", "hello"}}));
    EXPECT_EQ(client.transport->routes(), (std::vector<std::string>{"stream", "stream"}));
    // The fake reports one event for each streamed send, so the handler also hears the attempt
    // that ended in a 401. A handler has to cope with stages that start over.
    EXPECT_EQ(heard, 2);
}

TEST(DovraAPIDeleteAccountTest, SucceedsOnlyWhenTheAnswerSaysDeleted) {
    struct Case {
        std::int64_t status;
        std::string body;
        std::optional<APIError> thrown;
    };
    // Used for a 2xx answer that does not confirm the deletion: the caller sees a 503 even though
    // the server answered 200.
    const APIError pending(503, "account_deletion_pending");
    // Only the JSON value true confirms the deletion; the string "true", the number 1, an empty
    // body or an array do not. An error status goes first, so a 409 is thrown even though its body
    // says deleted.
    const Case cases[] = {
        {200, R"({"deleted":true})", std::nullopt},
        {200, R"({"deleted":false})", pending},
        {200, R"({"deleted":"true"})", pending},
        {200, R"({"deleted":1})", pending},
        {200, R"({"deleted":null})", pending},
        {200, "", pending},
        {200, "[true]", pending},
        {409, R"({"error":"deletion_conflict","deleted":true})",
         APIError(409, "deletion_conflict")},
        {401, R"({"error":"unauthorized"})", APIError(401, "unauthorized")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Client<FakeTransport> client;
        client.transport->answer(c.status, c.body);
        if (c.thrown) {
            EXPECT_EQ(apiErrorOf([&] { client.api->deleteAccount("given-id-token", {}); }),
                      *c.thrown);
        } else {
            EXPECT_NO_THROW(client.api->deleteAccount("given-id-token", {}));
        }
        // One send with the caller's token; the provider is never asked, not even after a 401.
        const auto requests = client.transport->requests();
        // Exactly one send even for the 401 row: the token was given by the caller, so there is
        // nothing for the API to refresh.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_TRUE(client.tokens.calls().empty());
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].url, std::string(kBase) + "/v1/account/delete");
        EXPECT_EQ(requests[0].timeout, 60);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer given-id-token");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_EQ(stringOf(requests[0].body), "{}");
    }
}

TEST(DovraAPIRequestIDTest, MillisecondsThenAFreshLowerCaseUuid) {
    const Date now = Date::fromMillisecondsSince1970(1700000000123);
    // Adds 0.6 milliseconds, which makes 123.6 in the last places. Rounding to the nearest would
    // give 124, so the 123 expected for both dates shows that the fraction is dropped.
    const Date withFraction{now.secondsSince2001 + 0.0006};
    std::set<std::string> seen;
    // The time part is the same in all 50 ids, so they can differ only by their UUID; a repeated
    // one would leave the set smaller than 50.
    for (int i = 0; i < 50; ++i) {
        const std::string id = DovraAPI::newRequestID(i % 2 ? now : withFraction);
        EXPECT_THAT(id, testing::MatchesRegex("v1\\.1700000000123\\.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-"
                                              "f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    // The milliseconds are written without padding, so the epoch itself gives a single "0".
    EXPECT_EQ(DovraAPI::newRequestID(Date::fromMillisecondsSince1970(0)).substr(0, 5), "v1.0.");
}

TEST(IsLiveRawTest, OnlyAJsonTrueCounts) {
    // Values that other languages would treat as true, such as 1 or "true", do not count, and
    // neither does a missing field. The array shows that an answer which is not an object gives
    // false instead of an exception.
    const std::pair<const char*, bool> cases[] = {
        {R"({"liveRaw":true})", true},  {R"({"liveRaw":false})", false},
        {R"({"liveRaw":1})", false},    {R"({"liveRaw":"true"})", false},
        {R"({"liveRaw":null})", false}, {R"({})", false},
        {R"([true])", false},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(isLiveRaw(Json::parse(json)), expected) << json;
    }
}

}  // namespace
}  // namespace dovra
