// The stand-in's aids for client tests: chunked scripted answers, the authorized echo path
// and the upload sink that stalls an upload.

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "StandinClientTest.hpp"
#include "tests/support/RawHttp.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

class StandinTestPaths : public StandinClientTest {
protected:
    // An exchange without a result becomes a visible placeholder, so the caller's expectations
    // fail with readable text instead of on an empty optional.
    std::string raw(const std::string& path) {
        auto received = exchangeRaw(
            "127.0.0.1", standin().port(),
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return received.value_or("<no end of answer>");
    }

    // Cuts at the first blank line, skipping its four bytes; chunk sizes stay in the result. An
    // answer without a header end gives an empty string.
    static std::string bodyOf(const std::string& answer) {
        auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }
};

TEST_F(StandinTestPaths, ChunksGoOutAsAChunkedBodyOrEndCutAfterTheLast) {
    // Both scripts name the same path and are used up in order: the first request gets the whole
    // answer, the second the cut one.
    standin().script(json::array(
        {{{"path", "/v1/chunks"},
          {"status", 201},
          {"contentType", "application/x-ndjson"},
          {"chunks",
           {{{"data", "abc"}}, {{"data", ""}, {"delayMs", 10}}, {{"dataBase64", "AP8K"}}}}},
         {{"path", "/v1/chunks"}, {"chunks", {{{"data", "first\n"}}}}, {"cut", true}}}));

    std::string whole = raw("/v1/chunks");
    EXPECT_TRUE(whole.starts_with("HTTP/1.1 201 ")) << whole;
    EXPECT_NE(whole.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << whole;
    EXPECT_NE(whole.find("\r\nContent-Type: application/x-ndjson\r\n"), std::string::npos) << whole;
    // The length 21 (8 + 8 + 5) is passed because the data holds a zero byte, where a plain
    // literal would end. The empty chunk leaves no trace: a chunk of size zero would end the body
    // early.
    EXPECT_EQ(bodyOf(whole), std::string("3\r\nabc\r\n3\r\n\x00\xff\n\r\n0\r\n\r\n", 21));

    std::string cut = raw("/v1/chunks");
    EXPECT_EQ(bodyOf(cut), "6\r\nfirst\n\r\n") << "a cut stream has no last chunk";
}

TEST_F(StandinTestPaths, HeldChunkWaitsForItsRelease) {
    standin().script({{"path", "/v1/held"},
                      {"chunks", {{{"data", "now;"}}, {{"data", "later"}, {"hold", true}}}}});
    // The request blocks until the release below, so it cannot run on the test's own thread.
    auto answer = std::async(std::launch::async, [&] { return client().Get("/v1/held"); });
    // Releasing before the answer is held could find nothing to release, and the count of 1 would
    // fail.
    standin().waitForHeld("/v1/held", 1);
    EXPECT_EQ(standin().release("/v1/held"), 1u);
    auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "now;later");
}

TEST_F(StandinTestPaths, RefusesMalformedChunks) {
    // Each script breaks one rule: an empty list, a non-list, an entry that is no object, no data,
    // both data forms at once, bad base64, a negative delay, and chunks beside a body.
    for (const json& script :
         {json{{"path", "/v1/x"}, {"chunks", json::array()}},
          json{{"path", "/v1/x"}, {"chunks", "abc"}}, json{{"path", "/v1/x"}, {"chunks", {"abc"}}},
          json{{"path", "/v1/x"}, {"chunks", {{{"delayMs", 1}}}}},
          json{{"path", "/v1/x"}, {"chunks", {{{"data", "a"}, {"dataBase64", "YQ=="}}}}},
          json{{"path", "/v1/x"}, {"chunks", {{{"dataBase64", "A"}}}}},
          json{{"path", "/v1/x"}, {"chunks", {{{"data", "a"}, {"delayMs", -1}}}}},
          json{{"path", "/v1/x"}, {"chunks", {{{"data", "a"}}}}, {"body", "b"}}}) {
        SCOPED_TRACE(script.dump());
        EXPECT_THROW(standin().script(script), std::runtime_error);
    }
}

TEST_F(StandinTestPaths, EchoNeedsAnAcceptedTokenAndTellsWhatArrived) {
    standin().setTokens({"good"}, {"unverified"});
    struct Case {
        httplib::Headers headers;
        int status;
        std::string error;
    };
    // A missing header, another scheme and an unknown token all give 401; a known token with an
    // unverified address gives 403.
    for (const auto& c :
         {Case{{}, 401, "unauthorized"},
          Case{{{"Authorization", "Basic good"}}, 401, "unauthorized"},
          Case{{{"Authorization", "Bearer other"}}, 401, "unauthorized"},
          Case{{{"Authorization", "Bearer unverified"}}, 403, "email_not_verified"}}) {
        auto result = client().Post("/_standin/echo", c.headers, "{}", "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(json::parse(result->body), json({{"error", c.error}}));
    }

    auto result =
        client().Put("/_standin/echo?a=1&b=2", {{"Authorization", "Bearer good"}, {"X-Trace", "t"}},
                     "caf\xC3\xA9 \xFF", "text/plain");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
    auto echoed = json::parse(result->body);
    EXPECT_EQ(echoed["method"], "PUT");
    EXPECT_EQ(echoed["path"], "/_standin/echo");
    EXPECT_EQ(echoed["query"], "a=1&b=2");
    EXPECT_EQ(echoed["headers"]["x-trace"], "t");
    // The valid two-byte character survives, while the lone FF byte comes back as U+FFFD, since
    // JSON text must be valid UTF-8.
    EXPECT_EQ(echoed["body"], "caf\xC3\xA9 \xEF\xBF\xBD");
    EXPECT_EQ(echoed["contentType"], "text/plain");
    // The client's port differs from run to run, so only its type is checked.
    EXPECT_TRUE(echoed["remotePort"].is_number_integer());
}

TEST_F(StandinTestPaths, SinkStallsAnUploadUntilReleased) {
    const std::string body(8 * 1024 * 1024, 'u');
    auto answer = std::async(std::launch::async, [&] {
        return client().Post("/_standin/sink", body, "application/octet-stream");
    });
    standin().waitForHeld("/_standin/sink", 1);
    standin().release("/_standin/sink");
    auto result = answer.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // The count must equal the full 8388608 bytes, which shows the stall lost nothing.
    EXPECT_EQ(json::parse(result->body), json({{"received", body.size()}}));
}

// The help pages the settings' help row opens on a program that runs the stand-in.
TEST_F(StandinTestPaths, TheHelpPagesAnswerShortHtml) {
    for (const char* path : {"/help/mac", "/en/help/mac"}) {
        auto page = client().Get(path);
        // Stops here on a failed request, because the lines below dereference the result.
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_NE(page->body.find("<html"), std::string::npos) << path;
    }
    auto english = client().Get("/en/help/mac");
    ASSERT_TRUE(english);
    EXPECT_NE(english->body.find("lang=\"en\""), std::string::npos);
}

}  // namespace
}  // namespace dovra::test
