// The stand-in over real HTTP: built-in paths, scripted answers and faults, the request log
// and the control interface's guard.

#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "StandinClientTest.hpp"
#include "tests/support/RawHttp.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

class StandinServing : public StandinClientTest {
protected:
    // What the server sends back to a plain request, byte for byte.
    std::string raw(const std::string& method, const std::string& path) {
        // Connection: close makes the server end the connection after its answer, and that end is
        // how the exchange knows the answer is complete. The zero length lets methods such as POST
        // go out without a body.
        auto received = exchangeRaw(
            "127.0.0.1", standin().port(),
            method + " " + path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // A missing end of answer is recorded as a failure. An empty string without such a failure
        // therefore means that the server closed without sending a byte, which the cut tests rely
        // on.
        if (!received) {
            ADD_FAILURE() << "no end of answer from the stand-in";
            return {};
        }
        return *received;
    }

    // Takes everything after the first blank line and skips its 4 characters. Without a blank line
    // there is no body, and the result is empty.
    static std::string bodyOf(const std::string& answer) {
        auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
};

TEST_F(StandinServing, HealthAnswersOkWithAVersion) {
    auto result = client().Get("/_standin/health");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    auto body = json::parse(result->body);
    EXPECT_EQ(body["ok"], true);
    EXPECT_TRUE(body["version"].is_string() && !body["version"].get<std::string>().empty());
}

// The raw exchange lets one loop cover four methods. The trailing space in the expected start
// makes sure the status is a complete number.
TEST_F(StandinServing, UnknownPathAnswersNotFoundInTheErrorShape) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
        SCOPED_TRACE(method);
        std::string answer = raw(method, "/v1/nothing-here");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 ")) << answer;
        auto body = json::parse(bodyOf(answer));
        EXPECT_EQ(body["error"]["code"], "not_found");
        EXPECT_TRUE(body["error"]["message"].is_string());
    }
    // A known path with another method is not "not found".
    auto result = client().Post("/_standin/health", "", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(json::parse(result->body)["error"]["code"], "method_not_allowed");
}

// The script is good for two requests. After that the built-in health answer returns, hence 503,
// 503, 200, 200.
TEST_F(StandinServing, ScriptAnswersTheNextRequestsThenThePathFallsBack) {
    standin().script(
        {{"path", "/_standin/health"}, {"times", 2}, {"status", 503}, {"json", {{"down", true}}}});
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        auto result = client().Get("/_standin/health");
        ASSERT_TRUE(result);
        statuses.push_back(result->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
}

// Without a count, a script answers once. The three are used up in order, and the fourth request
// finds the path unknown again.
TEST_F(StandinServing, ScriptsForOnePathAnswerInTheOrderAdded) {
    standin().script(
        json::array({{{"path", "/v1/x"}, {"status", 500}},
                     {{"path", "/v1/x"}, {"status", 429}, {"headers", {{"retry-after", "7"}}}},
                     {{"path", "/v1/x"}, {"status", 200}, {"body", "fine"}}}));
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) {
        auto result = client().Get("/v1/x");
        ASSERT_TRUE(result);
        statuses.push_back(result->status);
    }
    EXPECT_EQ(statuses, (std::vector<int>{500, 429, 200, 404}));
}

// A count of 0 means no limit, not no answers. Only clear() takes such a script away.
TEST_F(StandinServing, ScriptWithTimesZeroLastsUntilCleared) {
    standin().script({{"path", "/v1/x"}, {"times", 0}, {"status", 502}});
    for (int i = 0; i < 3; ++i) {
        auto result = client().Get("/v1/x");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 502);
    }
    standin().clear();
    auto result = client().Get("/v1/x");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
}

// A POST to this path normally gives 405, so the 500 can come only from the script, while GET
// still gets the built-in answer.
TEST_F(StandinServing, ScriptWithAMethodLeavesOtherMethodsAlone) {
    standin().script({{"method", "POST"}, {"path", "/_standin/health"}, {"status", 500}});
    auto get = client().Get("/_standin/health");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 200);
    auto post = client().Post("/_standin/health", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 500);
}

// One scripted answer and the text it must produce. The status and header lines are written
// without their line ends, which the test adds.
struct ExactCase {
    const char* name;
    json script;
    std::string statusLine;
    std::vector<std::string> headerLines;
    std::string body;
};

// The fixture already derives from a test class, so only the parameter interface is added;
// TestWithParam would bring in a second test base.
class StandinExactAnswer : public StandinServing,
                           public ::testing::WithParamInterface<ExactCase> {};

TEST_P(StandinExactAnswer, SendsStatusHeadersAndBodyExactly) {
    const ExactCase& c = GetParam();
    // The parameter is constant, so the path is added to a copy. This way the cases need not
    // repeat it.
    json script = c.script;
    script["path"] = "/v1/exact";
    standin().script(script);

    std::string answer = raw("GET", "/v1/exact");
    EXPECT_TRUE(answer.starts_with(c.statusLine + "\r\n")) << answer;
    for (const auto& line : c.headerLines) {
        // The line breaks on both sides force a match of the whole line, so a longer name or value
        // does not pass. The first header is found too, because the status line ends with a line
        // break.
        EXPECT_NE(answer.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << answer;
    }
    // The length is taken from the expected body, so even the empty 204 answer must state a length
    // of 0.
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos)
        << answer;
    EXPECT_EQ(bodyOf(answer), c.body);
}

// The cases also cover the defaults: status 200 when none is given, plain text for a body and JSON
// for a json value, with a scripted Content-Type taking precedence. The Base64 text decodes to the
// bytes 00 01 ff 80. The explicit length of 4 is needed because the first byte is NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandinExactAnswer,
    ::testing::Values(
        ExactCase{"RetryAfter",
                  {{"status", 429}, {"headers", {{"retry-after", "7"}}}, {"body", "slow down"}},
                  "HTTP/1.1 429 Too Many Requests",
                  {"retry-after: 7", "Content-Type: text/plain; charset=utf-8"},
                  "slow down"},
        ExactCase{"JsonBody",
                  {{"status", 401}, {"json", {{"error", {{"code", "token_expired"}}}}}},
                  "HTTP/1.1 401 Unauthorized",
                  {"Content-Type: application/json"},
                  R"({"error":{"code":"token_expired"}})"},
        ExactCase{"BinaryBodyOwnType",
                  {{"bodyBase64", "AAH/gA=="},
                   {"headers", {{"Content-Type", "audio/mp4"}, {"X-Trace", "a b"}}}},
                  "HTTP/1.1 200 OK",
                  {"Content-Type: audio/mp4", "X-Trace: a b"},
                  std::string("\x00\x01\xff\x80", 4)},
        ExactCase{"EmptyBody", {{"status", 204}}, "HTTP/1.1 204 No Content", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Besides wrong types, this covers contradictions: two kinds of body, or "serve" together with a
// status or body of its own, when the built-in handling supplies both.
TEST_F(StandinServing, RefusesMalformedScripts) {
    for (const json& script :
         {json{{"status", 200}},                                // no path
          json{{"path", "v1/x"}},                               // not a path
          json{{"path", "/v1/x"}, {"status", "200"}},           // status as text
          json{{"path", "/v1/x"}, {"body", "a"}, {"json", 1}},  // two bodies
          json{{"path", "/v1/x"}, {"bodyBase64", "A"}},         // not Base64
          json{{"path", "/v1/x"}, {"headers", {{"a", 1}}}},     // header not text
          json{{"path", "/v1/x"}, {"times", -1}}, json{{"path", "/v1/x"}, {"then", "answer"}},
          json{{"path", "/v1/x"}, {"then", "serve"}, {"status", 200}},
          json{{"path", "/v1/x"}, {"then", "serve"}, {"body", "a"}}}) {
        SCOPED_TRACE(script.dump());
        EXPECT_THROW(standin().script(script), std::runtime_error);
    }
    // A 404 shows that no refused script was kept, not even in part.
    auto result = client().Get("/v1/x");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
}

TEST_F(StandinServing, BodiesNestedPastTheLimitAreRefusedAndServingGoesOn) {
    // 300,000 arrays inside one another: 600 KB.
    const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
    httplib::Headers headers{{"x-standin-control", standin().controlToken()}};
    for (const char* path : {"/_control/script", "/_control/state/accounts"}) {
        SCOPED_TRACE(path);
        // Comparing two char pointers would compare addresses, so one side is made a string_view.
        // Scripts are posted, while state documents are put.
        auto answer = std::string_view(path) == "/_control/script"
                          ? client().Post(path, headers, deep, "application/json")
                          : client().Put(path, headers, deep, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(json::parse(answer->body)["error"]["code"], "bad_request");
    }
    EXPECT_EQ(standin().stateDocument("accounts"), std::nullopt);
    // The server must survive the deep body; a crash while reading it would show here.
    auto health = client().Get("/_standin/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(StandinServing, DelayedAnswerComesNoSoonerThanItsDelay) {
    standin().script({{"path", "/v1/slow"}, {"delayMs", 300}, {"body", "late"}});
    // Started before the request, so the measured time includes the whole delay. Only a lower
    // bound is checked, since a busy machine may answer later.
    auto started = std::chrono::steady_clock::now();
    auto result = client().Get("/v1/slow");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "late");
    EXPECT_GE(waited, std::chrono::milliseconds(300));
}

TEST_F(StandinServing, DelayedAnswerOutlastsAShortClientTimeout) {
    standin().script({{"path", "/v1/slow"}, {"delayMs", 600'000}, {"body", "never"}});
    auto impatient = client();
    impatient.set_read_timeout(std::chrono::milliseconds(200));
    auto result = impatient.Get("/v1/slow");
    ASSERT_FALSE(result);
    // A read error shows that the connection was made and the answer did not come, which a refused
    // connection would not.
    EXPECT_EQ(result.error(), httplib::Error::Read);
}

TEST_F(StandinServing, CutWithoutBodyClosesWithNoAnswer) {
    standin().script({{"path", "/v1/cut"}, {"cut", true}, {"status", 200}});
    // Nothing is sent, although the script names a status.
    EXPECT_EQ(raw("GET", "/v1/cut"), "");
    auto result = client().Get("/v1/cut");  // the script was used up: the path is unknown again
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);

    standin().script({{"path", "/v1/cut"}, {"cut", true}});
    auto cut = client().Get("/v1/cut");
    EXPECT_FALSE(cut);
}

// Ten bytes are announced but only the first five, "01234", are sent. A client that trusts the
// length can tell the answer is incomplete, so the ordinary client reports a failure.
TEST_F(StandinServing, CutWithBodySendsHeadersAndHalfTheBody) {
    standin().script(
        {{"path", "/v1/cut"}, {"cut", true}, {"body", "0123456789"}, {"headers", {{"x-a", "1"}}}});
    std::string answer = raw("GET", "/v1/cut");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 10\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nx-a: 1\r\n"), std::string::npos) << answer;
    EXPECT_EQ(bodyOf(answer), "01234");

    // The first script was used up by the raw request, so the client needs one of its own.
    standin().script({{"path", "/v1/cut"}, {"cut", true}, {"body", "0123456789"}});
    EXPECT_FALSE(client().Get("/v1/cut"));
}

TEST_F(StandinServing, HeldAnswerWaitsForItsRelease) {
    standin().script(
        {{"path", "/v1/held"}, {"hold", true}, {"status", 201}, {"json", {{"done", true}}}});
    auto pending = std::async(std::launch::async, [this] {
        auto result = client().Post("/v1/held", "{}", "application/json");
        return result ? std::make_pair(result->status, result->body)
                      : std::make_pair(-1, std::string());
    });
    // Wait until the server really holds the request, or the release below could come too early
    // and find nothing to release.
    standin().waitForHeld("/v1/held", 1);
    // A wait of zero only looks at the state: timeout means that the client is still waiting for
    // its answer.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Releasing another path frees nothing and returns 0, so the held request must still be there
    // for the next line.
    EXPECT_EQ(standin().release("/v1/other"), 0u);
    EXPECT_EQ(standin().release("/v1/held"), 1u);
    auto [status, body] = pending.get();
    EXPECT_EQ(status, 201);
    EXPECT_EQ(body, R"({"done":true})");
    EXPECT_EQ(standin().held("/v1/held"), 0u);
}

// The built-in handling answers at arrival; only the answer waits, and each held request gets
// the answer it was served.
TEST_F(StandinServing, HeldServeSendsTheBuiltInAnswerOnceReleased) {
    // The echo path is called with a bearer token, so that token is made valid first.
    standin().setTokens({"t"});
    standin().script({{"path", "/_standin/echo"}, {"hold", true}, {"then", "serve"}, {"times", 2}});
    auto post = [this](const std::string& body) {
        // The body is captured by value, because the reference is gone once the outer lambda
        // returns while the thread is still running.
        return std::async(std::launch::async, [this, body] {
            auto result = client().Post("/_standin/echo", {{"Authorization", "Bearer t"}}, body,
                                        "text/plain");
            return result ? std::make_pair(result->status, result->body)
                          : std::make_pair(-1, std::string());
        });
    };
    auto first = post("first");
    // The second request starts only after the first is held, so their order is fixed. Both are
    // then released together, and each must get its own text back, not the other's.
    standin().waitForHeld("/_standin/echo", 1);
    auto second = post("second");
    standin().waitForHeld("/_standin/echo", 2);
    EXPECT_EQ(standin().release("/_standin/echo"), 2u);
    const auto [firstStatus, firstBody] = first.get();
    const auto [secondStatus, secondBody] = second.get();
    EXPECT_EQ(firstStatus, 200);
    EXPECT_EQ(secondStatus, 200);
    EXPECT_NE(firstBody.find("first"), std::string::npos) << firstBody;
    EXPECT_NE(secondBody.find("second"), std::string::npos) << secondBody;
}

// The client gets no answer, but the request is in the log.
TEST_F(StandinServing, HeldServeWithCutActsButNeverAnswers) {
    standin().script(
        {{"path", "/_standin/echo"}, {"delayMs", 10}, {"cut", true}, {"then", "serve"}});
    EXPECT_FALSE(client().Post("/_standin/echo", "lost", "text/plain"));
    EXPECT_EQ(standin().requests("/_standin/echo").size(), 1u);
}

// The script has no limit, so a repeated request would also be held and would show up as a second
// log entry. Exactly one is expected.
TEST_F(StandinServing, HeldAnswerEndsWhenTheClientLeaves) {
    standin().script({{"path", "/v1/held"}, {"hold", true}, {"times", 0}});
    {
        auto impatient = client();
        impatient.set_read_timeout(std::chrono::milliseconds(200));
        EXPECT_FALSE(impatient.Get("/v1/held"));
    }
    // The stand-in notices the closed connection and stops holding it.
    standin().waitForHeld("/v1/held", 0);
    EXPECT_EQ(standin().requests("/v1/held").size(), 1u);
}

// Each exchange is timed from the request's first byte to its answer's last byte, also on a
// connection kept alive for a second request, and a held answer is not done until released.
TEST_F(StandinServing, LogsWhenEachRequestBeganAndItsAnswerEnded) {
    using SteadyClock = std::chrono::steady_clock;
    standin().script({{"path", "/v1/timed"}, {"hold", true}, {"json", {{"done", true}}}});
    // One client object keeps the connection open for both requests. The thread uses it by
    // reference, so the test must not touch it again before pending.get() returns.
    auto connection = client();
    connection.set_keep_alive(true);
    const auto sent = SteadyClock::now();
    auto pending = std::async(std::launch::async, [&connection] {
        auto result = connection.Get("/v1/timed");
        return result && result->status == 200;
    });
    standin().waitForHeld("/v1/timed", 1);
    const auto held = SteadyClock::now();
    const auto waiting = standin().requests("/v1/timed");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_FALSE(waiting[0].answerLastByteAt) << "a held answer has not gone out";

    standin().release("/v1/timed");
    ASSERT_TRUE(pending.get());
    ASSERT_TRUE(connection.Get("/_standin/health"));  // the same connection again

    // The client may have read the answer before the server noted its end, so this waits for the
    // entry to be complete instead of reading the log at once.
    const auto first = standin().waitForAnswered("/v1/timed", 1).at(0);
    const auto second = standin().waitForAnswered("/_standin/health", 1).at(0);
    // The times must form one chain: sent, first byte, held, last byte, then the second request.
    // Client and server times can be compared because both run on the same machine. The strict
    // step shows that the second exchange is timed from its own first byte, not from when the
    // connection opened.
    EXPECT_LE(sent, first.firstByteAt);
    EXPECT_LE(first.firstByteAt, held);
    EXPECT_LE(held, *first.answerLastByteAt);
    EXPECT_LT(*first.answerLastByteAt, second.firstByteAt);
    EXPECT_LE(second.firstByteAt, *second.answerLastByteAt);
}

TEST_F(StandinServing, ACutAnswerNeverCountsAsAnswered) {
    // Three ways to be cut: with no answer at all, in the middle of a body, and in the middle of a
    // chunked answer.
    const std::vector<json> scripts = {
        {{"path", "/v1/cut"}, {"cut", true}},
        {{"path", "/v1/cut"}, {"cut", true}, {"body", "0123456789"}},
        {{"path", "/v1/cut"}, {"cut", true}, {"chunks", {{{"data", "a"}}}}},
    };
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        SCOPED_TRACE(scripts[i].dump());
        standin().script(scripts[i]);
        client().Get("/v1/cut");
        ASSERT_TRUE(client().Get("/_standin/health"));
        // The health request serves as a marker: once it counts as answered, the earlier cut
        // request has had time to be marked wrongly. The log keeps growing, so round i expects i +
        // 1 entries.
        standin().waitForAnswered("/_standin/health", i + 1);
        const auto cut = standin().requests("/v1/cut");
        ASSERT_EQ(cut.size(), i + 1);
        EXPECT_FALSE(cut[i].answerLastByteAt);
    }
}

TEST_F(StandinServing, RecordsWhatTheClientSentByteForByte) {
    // The explicit length carries the string past its NUL byte, which would otherwise end it. The
    // recorded content-length must show the same 10.
    const std::string body("{\"a\":1}\x00\xff\r\n", 10);
    auto result = client().Post(
        "/v1/echo%2Fpart?b=%20x&a=1&a=2",
        {{"Authorization", "Bearer abc"}, {"X-Custom", "Value"}, {"X-Custom", "Second"}}, body,
        "application/octet-stream");
    ASSERT_TRUE(result);
    client().Get("/v1/other");

    // Requests are looked up by decoded path, so %2F has become a slash. The target and the query
    // keep the escapes exactly as sent. A repeated header is recorded as one value, joined with a
    // comma.
    auto recorded = standin().requests("/v1/echo/part");
    ASSERT_EQ(recorded.size(), 1u);
    const RecordedRequest& request = recorded[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/echo/part");
    EXPECT_EQ(request.target, "/v1/echo%2Fpart?b=%20x&a=1&a=2");
    EXPECT_EQ(request.query, "b=%20x&a=1&a=2");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.header("authorization"), "Bearer abc");
    EXPECT_EQ(request.header("x-custom"), "Value, Second");
    EXPECT_EQ(request.header("content-type"), "application/octet-stream");
    EXPECT_EQ(request.header("content-length"), "10");
    for (const auto& entry : request.headers) {
        EXPECT_EQ(entry.first.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos)
            << entry.first << ": header names are lower-cased";
        EXPECT_NE(entry.first, "remote_addr") << "the server's own bookkeeping is not recorded";
    }

    EXPECT_EQ(standin().requests().size(), 2u);
    EXPECT_EQ(standin().waitForRequests("/v1/other", 1).size(), 1u);
    standin().reset();
    EXPECT_TRUE(standin().requests().empty());
}

// Recording does not depend on the answer: the method and the body are kept even when the
// connection is cut.
TEST_F(StandinServing, RecordsScriptedAndCutRequestsToo) {
    standin().script({{"path", "/v1/cut"}, {"cut", true}});
    EXPECT_FALSE(client().Put("/v1/cut", "payload", "text/plain"));
    auto recorded = standin().requests("/v1/cut");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "PUT");
    EXPECT_EQ(recorded[0].body, "payload");
}

TEST_F(StandinServing, ControlCallsNeedTheInstanceToken) {
    const std::string token = standin().controlToken();
    std::string wrongSameLength = token;
    // Changes one digit to another valid hex digit, so the wrong token has the right length and
    // form and differs only in its value.
    wrongSameLength[0] = wrongSameLength[0] == 'a' ? 'b' : 'a';
    std::string upperCase = token;
    for (char& c : upperCase) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A missing header and an empty one are separate cases. The others are a wrong digit, a token
    // cut in half, one with an extra digit, and one in upper case, which shows that the comparison
    // respects case.
    const std::vector<std::optional<std::string>> refused{
        std::nullopt, std::string(), wrongSameLength, token.substr(0, 32), token + "0", upperCase};
    const std::string script = R"({"path":"/_standin/health","status":500})";
    for (const auto& presented : refused) {
        SCOPED_TRACE(presented ? "\"" + *presented + "\"" : "no header");
        httplib::Headers headers;
        if (presented) {
            headers.emplace("x-standin-control", *presented);
        }
        auto post = client().Post("/_control/script", headers, script, "application/json");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 403);
        EXPECT_EQ(json::parse(post->body)["error"]["code"], "forbidden");
        // Reading is guarded as well: neither the log nor the state can be fetched without the
        // token.
        for (const char* path : {"/_control/requests", "/_control/state/accounts"}) {
            auto get = client().Get(path, headers);
            ASSERT_TRUE(get);
            EXPECT_EQ(get->status, 403) << path;
        }
    }
    // None of the refused scripts took effect; the right token works.
    auto health = client().Get("/_standin/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The header's name is written in mixed case this time and is still accepted. Only its value
    // must match exactly.
    auto accepted = client().Post("/_control/script", {{"X-Standin-Control", token}}, script,
                                  "application/json");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    // The accepted script is the same text that was refused before, so the 500 shows that the
    // token made the difference.
    health = client().Get("/_standin/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 500);
}

}  // namespace
}  // namespace dovra::test
