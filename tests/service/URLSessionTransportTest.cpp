// The libcurl transport over real HTTP against the stand-in: what goes out, what comes back,
// how failures, timeouts and cancellation surface, and how progress streams are followed.

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/URLSessionTransport.hpp"
#include "service/JSONObject.hpp"
#include "service/ProgressStreamSink.hpp"
#include "tests/service/HttpTestSupport.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kAgent = "DovraVoice/1.0 (transport test)";
constexpr const char* kStreamType = "application/x-ndjson";

// dump() without an indent writes no line breaks and escapes those inside strings, so the newline
// added here is the only one in the record and marks its end.
std::string line(const json& object) { return object.dump() + "\n"; }

// It carries no counters, which is why the tests expect the matching event as
// ProgressStage{"accepted", 0, 0}.
const json kAccepted = {{"type", "progress"}, {"stage", "accepted"}};
const json kResult = {{"type", "result"}, {"status", 201}, {"body", {{"text", "hello"}}}};
// These are the exact bytes dump() gives for the body member of kResult. If one of the two
// changes, the other must follow.
const Bytes kResultBody = bytesOf(R"({"text":"hello"})");

// The term i * 7 repeats every 256 bytes, and i / 251 shifts it as the offset grows: byte 0 is 0,
// while byte 256 is (1792 + 1) & 0xFF = 1. The whole pattern repeats only after 256 * 251 = 64,256
// bytes, so a 64 KiB block that lands in the wrong place changes the content and fails a
// comparison.
Bytes patternBytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

class TransportTest : public StandinTest {
protected:
    // The path is appended to the base as it stands, so it must start with a slash and already be
    // percent-encoded. The timeout and the read cap keep their defaults unless the test sets them.
    HTTPRequest request(const std::string& method, const std::string& path,
                        const std::string& body = {}) const {
        HTTPRequest made;
        made.method = method;
        made.url = baseUrl() + path;
        made.body = bytesOf(body);
        return made;
    }

    // GoogleTest builds a new fixture object for each test, so every test starts with a transport
    // of its own and no connections left over from another test.
    std::shared_ptr<URLSessionTransport> transport = std::make_shared<URLSessionTransport>(kAgent);
};

TEST_F(TransportTest, SendsTheRequestAsGivenButWithItsOwnUserAgent) {
    standin().script({{"path", "/v1/upload"}, {"times", 0}, {"json", json::object()}});

    // A body over 1 MiB would make libcurl ask for 100-continue unless told not to.
    HTTPRequest upload = request("POST", "/v1/upload?kind=a%20b");
    // The body is 3,145,745 bytes. The odd length is no multiple of an even buffer size, so the
    // last piece sent is a short one.
    upload.body = patternBytes(3 * 1024 * 1024 + 17);
    // The caller's own user agent, spelled in lower case, has to lose to kAgent, while the other
    // two headers must go out unchanged.
    upload.headers = {{"user-agent", "caller/9"},
                      {"Content-Type", "application/octet-stream"},
                      {"X-Dovra-Context", "ctx=1"}};
    EXPECT_EQ(transport->send(upload, {}).status, 200);

    // Without a content type none is made up; without a body none is sent.
    transport->send(request("PUT", "/v1/upload", "plain"), {});
    transport->send(request("DELETE", "/v1/upload"), {});

    auto seen = standin().requests("/v1/upload");
    // This has to be an assertion that ends the test, since the lines below index three entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v1/upload?kind=a%20b");
    EXPECT_EQ(seen[0].header("user-agent"), kAgent);
    EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("x-dovra-context"), "ctx=1");
    EXPECT_EQ(seen[0].headers.count("expect"), 0u);
    EXPECT_EQ(seen[0].body, stringOf(upload.body));

    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, "plain");
    // libcurl labels a body sent as post fields application/x-www-form-urlencoded when no type is
    // given, so the header stays away only if the transport suppresses it.
    EXPECT_EQ(seen[1].headers.count("content-type"), 0u);
    EXPECT_EQ(seen[1].header("user-agent"), kAgent);
    EXPECT_EQ(seen[2].method, "DELETE");
    EXPECT_EQ(seen[2].body, "");
}

TEST_F(TransportTest, AnswerHeaderNamesAreLowerCasedAndALaterDuplicateWins) {
    // nlohmann::json keeps object keys in byte order, so "X-Twice" comes before "x-twice" in the
    // script whatever order they are written in here. The expectation of "second" rests on that
    // order.
    standin().script({{"path", "/v1/headers"},
                      {"json", {{"ok", true}}},
                      {"headers",
                       {{"Content-Type", "application/json"},
                        {"Retry-After", "7"},
                        {"X-Twice", "first"},
                        {"x-twice", "second"}}}});
    auto answer = transport->send(request("GET", "/v1/headers"), {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(stringOf(answer.data), R"({"ok":true})");
    EXPECT_EQ(answer.headers.at("content-type"), "application/json");
    EXPECT_EQ(answer.headers.at("retry-after"), "7");
    EXPECT_EQ(answer.headers.at("x-twice"), "second");
    // This covers the names the server adds on its own as well as the scripted ones. The plain
    // range check does not depend on the locale.
    for (const auto& [name, value] : answer.headers) {
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
            return c >= 'A' && c <= 'Z';
        })) << name;
    }
}

TEST_F(TransportTest, FailingStatusesAreReturnedAndRedirectsAreNotFollowed) {
    standin().script(
        json::array({{{"path", "/v1/busy"}, {"status", 503}, {"json", {{"error", "busy"}}}},
                     {{"path", "/v1/gone"}, {"status", 404}, {"body", "nothing"}},
                     {{"path", "/v1/moved"},
                      {"status", 302},
                      {"headers", {{"Location", baseUrl() + "/v1/elsewhere"}}},
                      {"json", {{"error", "moved"}}}}}));

    auto busy = transport->send(request("GET", "/v1/busy"), {});
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(stringOf(busy.data), R"({"error":"busy"})");
    auto gone = transport->send(request("POST", "/v1/gone", "x"), {});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(stringOf(gone.data), "nothing");
    auto moved = transport->send(request("GET", "/v1/moved"), {});
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers.at("location"), baseUrl() + "/v1/elsewhere");
    EXPECT_THAT(standin().requests("/v1/elsewhere"), IsEmpty());
}

TEST_F(TransportTest, ConnectionsAreReusedAndSharedSafelyAcrossThreads) {
    standin().setTokens({"tok"});
    // The echo answer reports the request as the server saw it, including the client's port. The
    // same port on two requests means they shared one TCP connection.
    auto echo = [&] {
        HTTPRequest made = request("GET", "/_standin/echo");
        made.headers = {{"Authorization", "Bearer tok"}};
        auto answer = transport->send(made, {});
        EXPECT_EQ(answer.status, 200);
        return json::parse(stringOf(answer.data));
    };
    // The two calls run one after the other because a connection can be taken up again only once
    // the request before it has finished.
    auto first = echo();
    auto second = echo();
    EXPECT_EQ(first["remotePort"], second["remotePort"])
        << "the second request opened a new connection";

    std::vector<std::future<int>> workers;
    for (int worker = 0; worker < 8; ++worker) {
        // The async policy forces real threads. With the default policy the work could be put off
        // until get() and run one worker at a time, and nothing would be shared across threads.
        workers.push_back(std::async(std::launch::async, [&] {
            int good = 0;
            // The comparison binds tighter than +=, so each GET echoed back adds 1 and a worker
            // ends at 10. An exception inside a worker comes out of its get() below.
            for (int i = 0; i < 10; ++i) good += echo()["method"] == "GET";
            return good;
        }));
    }
    for (auto& worker : workers) EXPECT_EQ(worker.get(), 10);
}

TEST_F(TransportTest, StopDuringALargeUploadEndsAtOnceAsCancellation) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "stream" : "send");
        // The sink stops reading after the first piece, so the upload stalls in the middle
        // until the request is stopped. A request that did not stop would end only at its
        // idle limit, as "network".
        HTTPRequest upload = request("POST", "/_standin/sink");
        upload.url = standin().sinkUrl();
        // 32 MiB is far more than the socket buffers take while the sink is not reading, so the
        // upload cannot finish by itself. The check below that sent stays under total depends on
        // this.
        upload.body = Bytes(32 * 1024 * 1024, 'v');
        upload.timeout = 600;
        // The log and the stop source are new in each pass because a stop source cannot be reset.
        // They are declared before the future, whose destructor waits for the task, so the
        // references the task holds stay valid until it ends.
        EventLog log;
        std::stop_source stop;
        auto outcome = std::async(std::launch::async, [&] {
            return outcomeOf([&] {
                if (streamed) {
                    streamWithProgress(*transport, upload, log.handler(), stop.get_token());
                } else {
                    transport->send(upload, stop.get_token());
                }
            });
        });
        // Waiting for the sink to hold the request makes sure the stop arrives in the middle of a
        // transfer. A stop before the start is a different case with a test of its own.
        standin().waitForHeld("/_standin/sink", 1);
        if (streamed) {
            ASSERT_TRUE(log.waitUntil([](const auto& events) { return !events.empty(); }));
        }
        stop.request_stop();
        EXPECT_EQ(outcome.get(), "cancelled");
        // The stand-in cannot see the client leave while it reads nothing; let it read on.
        standin().release("/_standin/sink");

        // A plain send takes no handler, so in that pass the log is empty and these checks hold
        // with nothing to look at. In the stream pass upload events are the only kind allowed,
        // with totals that rise strictly from above zero and never reach the full size.
        auto uploads = log.only<ProgressUpload>();
        EXPECT_EQ(uploads.size(), log.events().size());
        for (std::size_t i = 0; i < uploads.size(); ++i) {
            EXPECT_EQ(uploads[i].total, static_cast<std::int64_t>(upload.body.size()));
            EXPECT_GT(uploads[i].sent, i == 0 ? 0 : uploads[i - 1].sent);
            EXPECT_LT(uploads[i].sent, uploads[i].total);
        }
    }
}

TEST_F(TransportTest, AStopAlreadyRequestedSendsNothing) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(outcomeOf([&] { transport->send(request("GET", "/v1/any"), stop.get_token()); }),
              "cancelled");
    EventLog log;
    EXPECT_EQ(outcomeOf([&] {
                  streamWithProgress(*transport, request("GET", "/v1/any"), log.handler(),
                                     stop.get_token());
              }),
              "cancelled");
    // Both calls are covered at once: neither may reach the server, not even with an empty
    // request.
    EXPECT_THAT(standin().requests(), IsEmpty());
}

TEST_F(TransportTest, TheTimeoutLimitsSilenceNotTheWholeRequest) {
    // Nothing at all for a second: "network".
    standin().script({{"path", "/v1/silent"}, {"hold", true}});
    HTTPRequest silent = request("GET", "/v1/silent");
    silent.timeout = 1;
    EXPECT_EQ(outcomeOf([&] { transport->send(silent, {}); }), "network");

    // Silence after the stream began breaks the stream.
    standin().script(
        {{"path", "/v1/stalls"},
         {"contentType", kStreamType},
         {"chunks", {{{"data", line(kAccepted)}}, {{"data", line(kResult)}, {"hold", true}}}}});
    HTTPRequest stalls = request("POST", "/v1/stalls", "{}");
    stalls.timeout = 1;
    EventLog log;
    EXPECT_EQ(outcomeOf([&] { streamWithProgress(*transport, stalls, log.handler(), {}); }),
              "voice_stream_incomplete");
    // An event handed over before the stream broke stays delivered, so callers must expect
    // progress that is followed by an error.
    EXPECT_THAT(log.only<ProgressStage>(), ElementsAre(ProgressStage{"accepted", 0, 0}));

    // An answer that keeps coming, in pieces well inside the limit, may take longer in all.
    json pieces = json::array();
    // Eight delays of 300 ms add up to 2.4 s, longer than the 2 s timeout set below, while each
    // gap is only 0.3 s. A limit on the whole request would fail here; a limit on silence does
    // not.
    for (int i = 0; i < 8; ++i)
        pieces.push_back({{"data", "piece" + std::to_string(i) + ";"}, {"delayMs", 300}});
    standin().script({{"path", "/v1/trickle"}, {"chunks", pieces}});
    HTTPRequest trickle = request("GET", "/v1/trickle");
    trickle.timeout = 2;
    auto answer = transport->send(trickle, {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(stringOf(answer.data), "piece0;piece1;piece2;piece3;piece4;piece5;piece6;piece7;");
}

TEST_F(TransportTest, UnreachableOrNonHttpTargetsAreNetworkFailures) {
    RefusingPort refusing;
    HTTPRequest refused;
    refused.url = refusing.url("/v1/any");
    EventLog log;
    EXPECT_EQ(outcomeOf([&] { transport->send(refused, {}); }), "network");
    EXPECT_EQ(outcomeOf([&] { streamWithProgress(*transport, refused, log.handler(), {}); }),
              "network");

    // libcurl can read file URLs itself, so the first entry would return a local file if the
    // transport did not restrict the schemes. The other two cannot be used as HTTP URLs at all.
    for (const char* url : {"file:///etc/hostname", "not a url", "http://[::1"}) {
        HTTPRequest odd;
        odd.url = url;
        EXPECT_EQ(outcomeOf([&] { transport->send(odd, {}); }), "network") << url;
    }
    HTTPRequest injected = request("GET", "/v1/any");
    injected.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
    EXPECT_EQ(outcomeOf([&] { transport->send(injected, {}); }), "network");
    EXPECT_THAT(log.events(), IsEmpty());
    EXPECT_THAT(standin().requests(), IsEmpty());
}

// A server on a loopback port that answers its first request and keeps the connection, then
// (as a server does when a kept connection has been idle past its limit) closes that
// connection the moment the next request starts to arrive, reading no more of it. Requests on
// later connections are read whole and answered "second". With `keep` false, the first request
// itself is cut that way.
class ClosingServer {
public:
    explicit ClosingServer(bool keep) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zeroing the address leaves the port at 0, which lets the system pick a free one, and
        // getsockname is then needed to learn which. The socket already listens before the thread
        // starts, so a client that connects early waits in the queue instead of being refused.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        serving_ = std::thread([this, keep] { serve(keep); });
    }
    ~ClosingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        // Shutting down the listener makes a blocked accept fail, which ends serve(). The
        // descriptor is closed only after the join, as its number could otherwise be reused while
        // the thread still works with it. The join also waits for a client connection that is
        // still open, so clients must go first.
        serving_.join();
        ::close(listener_);
    }
    ClosingServer(const ClosingServer&) = delete;
    ClosingServer& operator=(const ClosingServer&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The counters are atomic because the test reads them while the serving thread is still
    // running.
    int connections() const { return connections_.load(); }
    // Requests read whole and answered (counted before the answer goes out).
    int answered() const { return answered_.load(); }

private:
    // Reads one request whole (headers and a Content-Length body); false when the peer left.
    static bool readRequest(int fd) {
        std::string received;
        char chunk[65536];
        std::size_t headerEnd = std::string::npos;
        std::size_t bodyLength = 0;
        for (;;) {
            // For "GET / HTTP/1.1\r\nHost: x\r\n\r\n" the blank line is found at 23, and with no
            // body the request is whole at 23 + 4 = 27 bytes. Bytes beyond that would be dropped
            // with the buffer, so a client must wait for the answer before it sends its next
            // request.
            if (headerEnd != std::string::npos && received.size() >= headerEnd + 4 + bodyLength)
                return true;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            received.append(chunk, static_cast<std::size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = received.find("\r\n\r\n")) != std::string::npos) {
                // The match is case-sensitive and counts only before the end of the headers, so
                // the same text in a body is ignored. The name with its colon and space is 16
                // characters long, and stoul stops at the carriage return after the digits.
                const std::size_t at = received.find("Content-Length: ");
                if (at != std::string::npos && at < headerEnd)
                    bodyLength = std::stoul(received.substr(at + 16));
            }
        }
    }
    static void answer(int fd, const std::string& body) {
        // There is no Connection header, and HTTP/1.1 keeps a connection open by default, so the
        // client may use it again. MSG_NOSIGNAL turns writing to a client that has left into an
        // error instead of a signal that ends the process.
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    // Closes with unread bytes waiting: the peer's sending fails at once.
    static void cut(int fd) {
        char some[512];
        // Waiting for the first bytes places the close inside the next request and not between two
        // requests. After 30 seconds without any, the connection is closed all the same. At most
        // 512 bytes are taken, so the rest of a large request stays unread.
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, 30000) == 1) ::recv(fd, some, sizeof some, 0);
        // Lingering for zero seconds makes close() reset the connection instead of ending it in
        // the orderly way, so the client sees an error and not a normal end.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    void serve(bool keep) {
        for (bool first = true;; first = false) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ++connections_;
            if (first) {
                // With keep false the request is never read here and nothing is counted; cut()
                // alone meets it. With keep true the same connection is answered first and cut
                // when the following request arrives.
                if (keep && readRequest(fd)) {
                    ++answered_;
                    answer(fd, "first");
                }
                cut(fd);
                continue;
            }
            // One thread serves one connection at a time, so the next accept waits until this
            // client closes its side.
            while (readRequest(fd)) {
                ++answered_;
                answer(fd, "second");
            }
            ::close(fd);
        }
    }

    int listener_;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> answered_{0};
    std::thread serving_;
};

// A kept connection that the server closes while a request goes out over it is the server's
// idle limit, not a failure: the request is sent again, once, on a new connection. A request
// cut on a connection of its own is a failure, and is not sent again.
TEST_F(TransportTest, ARequestCutByTheCloseOfAKeptConnectionGoesAgainOnANewOne) {
    struct Case {
        const char* what;
        bool keep;
        std::string outcome;  // of the large upload
        int connections;
        int answered;
    };
    // In the first case the small request is answered on connection 1, the large one is cut there
    // and then answered on connection 2, which makes 2 connections and 2 answers. In the second
    // case the large request is cut on connection 1 and not repeated, which leaves 1 and 0.
    const std::vector<Case> cases = {
        {"a kept connection closed", true, "200 second", 2, 2},
        {"its own connection cut", false, "network", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClosingServer server(c.keep);
        // A new transport has no kept connections, so the counts belong to this case alone. It is
        // declared after the server and so destroyed before it, which matters because the server's
        // destructor waits for open client connections.
        URLSessionTransport fresh(kAgent);
        if (c.keep) {
            HTTPRequest small;
            small.url = server.url("/v1/first");
            EXPECT_EQ(fresh.send(small, {}).status, 200);
        }
        HTTPRequest large;
        large.method = "POST";
        large.url = server.url("/v1/upload");
        // At 8 MiB the request is still being sent when the server closes, so the failure hits the
        // sending and not the wait for an answer.
        large.body = patternBytes(8 << 20);
        std::string outcome;
        try {
            const HTTPResponse answer = fresh.send(large, {});
            // The body is part of the outcome because it tells which connection answered: "second"
            // can only come from a later one.
            outcome = std::to_string(answer.status) + " " +
                      std::string(answer.data.begin(), answer.data.end());
        } catch (const APIError& error) {
            outcome = error.code;
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(server.connections(), c.connections);
        EXPECT_EQ(server.answered(), c.answered);
    }
}

TEST_F(TransportTest, AnswerBodiesOverTheLimitAreRefused) {
    auto limited = std::make_shared<URLSessionTransport>(kAgent, 1000);
    standin().script(json::array(
        {{{"path", "/v1/fits"}, {"body", std::string(1000, 'a')}},
         {{"path", "/v1/over"}, {"times", 2}, {"body", std::string(1001, 'a')}},
         {{"path", "/v1/chunked"},
          {"chunks", {{{"data", std::string(600, 'a')}}, {{"data", std::string(600, 'b')}}}}},
         // A progress stream is bounded by its line limits instead.
         {{"path", "/v1/stream"},
          {"contentType", kStreamType},
          {"chunks",
           {{{"data", line(kAccepted) + std::string(2000, '\n')}}, {{"data", line(kResult)}}}}}}));

    // The limit is inclusive: 1000 bytes pass and 1001 are refused. In the chunked answer neither
    // piece exceeds it, but 600 + 600 = 1200 does, so the bytes have to be added up as they
    // arrive.
    EXPECT_EQ(limited->send(request("GET", "/v1/fits"), {}).data.size(), 1000u);
    EXPECT_EQ(outcomeOf([&] { limited->send(request("GET", "/v1/over"), {}); }),
              "response_too_large");
    EXPECT_EQ(outcomeOf([&] { limited->send(request("GET", "/v1/chunked"), {}); }),
              "response_too_large");
    EventLog log;
    // An answer that is not a progress stream falls under the body limit in this call too. That
    // makes two requests to this path, hence the two times in the script.
    EXPECT_EQ(outcomeOf([&] {
                  streamWithProgress(*limited, request("GET", "/v1/over"), log.handler(), {});
              }),
              "response_too_large");
    // The 2000 empty lines alone are twice the body limit, yet the result arrives: blank lines are
    // skipped and the stream's total size is not held against the limit.
    EXPECT_EQ(streamWithProgress(*limited, request("GET", "/v1/stream"), log.handler(), {}).data,
              kResultBody);
}

// A request's own cap stops reading there and hands over what was read, so the caller can
// refuse an answer that is too long, even one that never ends.
TEST_F(TransportTest, ARequestsReadCapStopsTheTransferThere) {
    standin().script(json::array({{{"path", "/v1/short"}, {"body", std::string(10, 'a')}},
                                  {{"path", "/v1/exact"}, {"body", std::string(16, 'b')}},
                                  {{"path", "/v1/endless"}, {"endless", true}, {"body", "cd"}}}));
    struct Case {
        const char* path;
        std::string body;
    };
    for (const Case& c :
         {Case{"/v1/short", std::string(10, 'a')}, Case{"/v1/exact", std::string(16, 'b')},
          Case{"/v1/endless", "cdcdcdcdcdcdcdcd"}}) {
        SCOPED_TRACE(c.path);
        HTTPRequest capped = request("GET", c.path);
        // With a cap of 16 the endless answer gives "cd" eight times. A body of exactly 16 bytes
        // looks just as complete, so a caller that must detect a longer one has to set the cap at
        // least one byte above its own limit.
        capped.readAtMost = 16;
        const HTTPResponse response = transport->send(capped, {});
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(stringOf(response.data), c.body);
    }
    // The next request on the same connection pool is unaffected.
    standin().script({{"path", "/v1/next"}, {"body", "fine"}});
    EXPECT_EQ(stringOf(transport->send(request("GET", "/v1/next"), {}).data), "fine");
}

TEST_F(TransportTest, StreamDeliversProgressBeforeTheResultIsSent) {
    // Keys are written in sorted order, so the first 20 characters are {"live":{"liveRaw":t and
    // the split below falls inside the word true. This one line produces two events, the stage and
    // then the live text.
    json live = {{"type", "progress"},
                 {"stage", "recognized"},
                 {"live", {{"text", "hel"}, {"liveRaw", true}}}};
    standin().script({{"path", "/v1/voice/finish"},
                      {"contentType", kStreamType},
                      {"headers", {{"X-Request-Id", "r-1"}}},
                      {"chunks",
                       {{{"data", line(kAccepted)}},
                        // One line in two pieces, then the result only once released.
                        {{"data", live.dump().substr(0, 20)}},
                        {{"data", live.dump().substr(20) + "\n"}},
                        {{"data", line(kResult)}, {"hold", true}}}}});
    EventLog log;
    // The call cannot return while the result is held back, so it runs on its own thread and the
    // test watches the log meanwhile.
    auto answer = std::async(std::launch::async, [&] {
        return streamWithProgress(*transport, request("POST", "/v1/voice/finish", R"({"a":1})"),
                                  log.handler(), {});
    });
    // The three events are accepted, recognized and the live text. Upload events are left out of
    // the count because their number depends on how the body happened to be sent.
    ASSERT_TRUE(log.waitUntil([](const auto& events) {
        return std::count_if(events.begin(), events.end(), [](const auto& event) {
                   return !std::holds_alternative<ProgressUpload>(event);
               }) == 3;
    }));
    EXPECT_EQ(standin().held("/v1/voice/finish"), 1u)
        << "the result line went out before the events arrived";
    standin().release("/v1/voice/finish");

    auto result = answer.get();
    // The status and body come from the result line, while the headers checked below are those of
    // the HTTP answer.
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.data, kResultBody);
    EXPECT_EQ(result.headers.at("x-request-id"), "r-1");
    EXPECT_EQ(result.headers.at("content-type"), kStreamType);
    auto events = log.events();
    // Upload progress of the small body may come first; the stream's events follow in order.
    std::erase_if(events,
                  [](const auto& event) { return std::holds_alternative<ProgressUpload>(event); });
    EXPECT_THAT(events, ElementsAre(ProgressEvent(ProgressStage{"accepted", 0, 0}),
                                    ProgressEvent(ProgressStage{"recognized", 0, 0}),
                                    ProgressEvent(ProgressLive{"hel", true})));
}

TEST_F(TransportTest, StreamStopsReadingRightAfterTheResultLine) {
    // The rest of the stream waits forever; the answer must not wait for it.
    standin().script({{"path", "/v1/voice/finish"},
                      {"contentType", "Application/X-NDJSON; charset=utf-8"},
                      {"chunks",
                       {{{"data", line(kAccepted) + line(kResult) + line(kAccepted)}},
                        {{"data", "never read\n"}, {"hold", true}}}}});
    EventLog log;
    HTTPRequest finish = request("POST", "/v1/voice/finish", "{}");
    // The long timeout keeps the idle limit from ending the wait, so only stopping at the result
    // line lets this call return promptly.
    finish.timeout = 600;
    auto result = streamWithProgress(*transport, finish, log.handler(), {});
    // The script's content type has capitals and a charset, so it counts as a stream only if case
    // and parameters are ignored. Otherwise the raw body would come back with the HTTP status.
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.data, kResultBody);
    // The second accepted line arrives in the same piece as the result, right behind it, and must
    // not be reported.
    EXPECT_EQ(log.only<ProgressStage>().size(), 1u);
    // The connection was dropped, which ends the held rest.
    standin().waitForHeld("/v1/voice/finish", 0);
    // And the transport is as good as before.
    standin().script({{"path", "/v1/next"}, {"body", "fine"}});
    EXPECT_EQ(stringOf(transport->send(request("GET", "/v1/next"), {}).data), "fine");
}

TEST_F(TransportTest, StreamFailuresKeepTheirCodes) {
    standin().script(json::array(
        {{{"path", "/v1/cut"},
          {"contentType", kStreamType},
          {"chunks", {{{"data", line(kAccepted)}}}},
          {"cut", true}},
         {{"path", "/v1/ends"},
          {"contentType", kStreamType},
          {"chunks", {{{"data", line(kAccepted)}}}}},
         {{"path", "/v1/invalid"},
          {"contentType", kStreamType},
          {"chunks",
           {{{"data", line({{"type", "result"}, {"status", 600}, {"body", json::object()}})}}}}},
         {{"path", "/v1/overlong"},
          {"contentType", kStreamType},
          {"chunks",
           {{{"data", std::string(700'000, ' ')}}, {{"data", std::string(700'000, ' ')}}}}}}));

    // A broken connection and a proper end give the same code, since in both the result line never
    // came. The overlong case has no newline in 1,400,000 bytes, sent as two halves, so the limit
    // has to apply to the unfinished line as it grows.
    for (const auto& [path, code] :
         std::vector<std::pair<std::string, std::string>>{{"/v1/cut", "voice_stream_incomplete"},
                                                          {"/v1/ends", "voice_stream_incomplete"},
                                                          {"/v1/invalid", "voice_stream_invalid"},
                                                          {"/v1/overlong", "response_too_large"}}) {
        EventLog log;
        EXPECT_EQ(outcomeOf([&] {
                      streamWithProgress(*transport, request("GET", path), log.handler(), {});
                  }),
                  code)
            << path;
        if (path == "/v1/cut" || path == "/v1/ends") {
            // Delivered before the stream failed.
            EXPECT_THAT(log.events(), ElementsAre(ProgressEvent(ProgressStage{"accepted", 0, 0})))
                << path;
        }
    }
}

TEST_F(TransportTest, AnswersNestedPastTheLimitAreInvalidAndHarmNothingElse) {
    // 300,000 arrays inside one another: 600 KB, under the line limit.
    const std::string deep = std::string(300'000, '[') + std::string(300'000, ']');
    // This comes to 600,009 bytes. Staying below the line limit matters: a longer line would fail
    // as "response_too_large" and the nesting would never be tested.
    const std::string deepAnswer = R"({"deep":)" + deep + "}";
    standin().script(json::array(
        {{{"path", "/v1/deep-stream"},
          {"contentType", kStreamType},
          {"chunks",
           {{{"data", line(kAccepted)}},
            {{"data", R"({"type":"result","status":200,"body":)" + deepAnswer + "}\n"}}}}},
         {{"path", "/v1/deep-answer"}, {"contentType", "application/json"}, {"body", deepAnswer}},
         {{"path", "/v1/next"},
          {"contentType", kStreamType},
          {"chunks", {{{"data", line(kResult)}}}}}}));

    EventLog log;
    EXPECT_EQ(outcomeOf([&] {
                  streamWithProgress(*transport, request("GET", "/v1/deep-stream"), log.handler(),
                                     {});
              }),
              "voice_stream_invalid");
    EXPECT_THAT(log.events(), ElementsAre(ProgressEvent(ProgressStage{"accepted", 0, 0})));

    // A plain answer comes back as sent; its reader finds no object in it, as in any body that
    // is not JSON, so each call gives its own invalid-answer error.
    HTTPResponse answer = transport->send(request("GET", "/v1/deep-answer"), {});
    EXPECT_EQ(answer.data.size(), deepAnswer.size());
    EXPECT_EQ(parseJSONObject(answer.data), Json::object());

    // The transport goes on as before.
    EXPECT_EQ(streamWithProgress(*transport, request("GET", "/v1/next"), log.handler(), {}).data,
              kResultBody);
}

TEST_F(TransportTest, StreamReturnsAnAnswerThatIsNotAStreamWhole) {
    // The body is made of valid stream lines, so only the content type says it is not a stream.
    // Judging by the content would report an event and return 201 instead of 409.
    std::string body = line(kAccepted) + line(kResult);
    standin().script(json::array({{{"path", "/v1/plain"},
                                   {"status", 409},
                                   {"contentType", "application/json"},
                                   {"body", body}},
                                  {{"path", "/v1/cut"},
                                   {"contentType", "application/json"},
                                   {"body", body},
                                   {"cut", true}}}));
    EventLog log;
    auto answer = streamWithProgress(*transport, request("GET", "/v1/plain"), log.handler(), {});
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(stringOf(answer.data), body);
    EXPECT_THAT(log.events(), IsEmpty());
    // Its body breaking off is still a broken answer, not a network failure.
    EXPECT_EQ(outcomeOf([&] {
                  streamWithProgress(*transport, request("GET", "/v1/cut"), log.handler(), {});
              }),
              "voice_stream_incomplete");
}

TEST_F(TransportTest, StreamReportsUploadProgressAsRunningTotals) {
    standin().script({{"path", "/v1/voice/finish"}, {"json", {{"ok", true}}}});
    HTTPRequest finish = request("POST", "/v1/voice/finish");
    finish.body = patternBytes(5 * 1024 * 1024);
    EventLog log;
    EXPECT_EQ(streamWithProgress(*transport, finish, log.handler(), {}).status, 200);
    auto uploads = log.only<ProgressUpload>();
    ASSERT_FALSE(uploads.empty());
    // Each report must be larger than the one before, so repeated totals are not allowed, and the
    // last must equal the full size. The log can be read without waiting because the call has
    // returned by then.
    for (std::size_t i = 0; i < uploads.size(); ++i) {
        EXPECT_EQ(uploads[i].total, static_cast<std::int64_t>(finish.body.size()));
        if (i > 0) {
            EXPECT_GT(uploads[i].sent, uploads[i - 1].sent);
        }
    }
    EXPECT_EQ(uploads.back().sent, uploads.back().total);
}

}  // namespace
}  // namespace dovra::test
