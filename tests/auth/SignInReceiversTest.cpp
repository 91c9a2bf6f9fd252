// The two one-shot sign-in receivers over real loopback sockets: what each connection is
// answered, when an attempt ends, the time limit on the fake clock, and stopping.

#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kit/auth/AuthServiceFixture.hpp"

#include "auth/AuthError.hpp"
#include "auth/BrowserSignIn.hpp"
#include "auth/BrowserSignInReceiver.hpp"
#include "auth/LoopbackListener.hpp"
#include "auth/LoopbackReceiver.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "tests/auth/RawPeer.hpp"

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

// The wrong-state cases send "the-statf", which has the same length and differs only in its last
// letter, so a receiver that compared lengths or a prefix would fail them.
constexpr const char* kState = "the-state";
constexpr const char* kPageText = "<p>done ✓</p>";
const std::string kRefusal(LoopbackListener::refusal());

// The body is sent as given, so callers pass text that is already form-encoded. Content-Length is
// counted from it; the cases that need a missing or false length write their request by hand.
std::string callbackPost(const std::string& body, const std::string& target = "/callback") {
    return "POST " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string redirectGet(const std::string& query) {
    return "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

// What differs between the two receivers, so the cases they share run against both.
struct BrowserReceiver {
    using Receiver = BrowserSignInReceiver;
    static constexpr const char* timeoutCode = "browser_timeout";
    static std::string wait(Receiver& receiver, double seconds, std::stop_token stop) {
        return receiver.waitForToken(seconds, std::move(stop));
    }
    static std::string accepted(const std::string& state, const std::string& value) {
        return callbackPost("state=" + state + "&refresh_token=" + value);
    }
};

struct GoogleReceiver {
    using Receiver = LoopbackReceiver;
    static constexpr const char* timeoutCode = "google_timeout";
    static std::string wait(Receiver& receiver, double seconds, std::stop_token stop) {
        return receiver.waitForCode(seconds, std::move(stop));
    }
    // The extra scope parameter shows that a redirect may carry more than the state and the code.
    static std::string accepted(const std::string& state, const std::string& value) {
        return redirectGet("state=" + state + "&code=" + value + "&scope=email");
    }
};

// Each test gets its own receiver, built with kState and the page but not yet listening: port
// stays 0 until start() is called. The typed tests reach these members through this-> because
// their base class depends on the type parameter.
template <typename Kind>
class BothReceivers : public ::testing::Test {
protected:
    using Receiver = typename Kind::Receiver;

    std::uint16_t start() { return port = receiver.start({}); }
    // The seconds are counted on the fake clock, so the default of 300 costs no real time; a wait
    // with no outcome blocks until a test moves the clock or stops the attempt.
    std::string wait(double seconds = 300, std::stop_token stop = {}) {
        return Kind::wait(receiver, seconds, std::move(stop));
    }

    // Must stay declared before receiver, whose initializer reads it: members are built in the
    // order of declaration.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    Receiver receiver{kState, kPageText, clock};
    std::uint16_t port = 0;
};

using Kinds = ::testing::Types<BrowserReceiver, GoogleReceiver>;
TYPED_TEST_SUITE(BothReceivers, Kinds);

TYPED_TEST(BothReceivers, WrongStateIsRefusedThenTheRightOneEndsTheAttempt) {
    this->start();
    EXPECT_NE(this->port, 0);
    EXPECT_EQ(RawPeer::exchange(this->port, TypeParam::accepted("the-statf", "v1")), kRefusal);
    EXPECT_EQ(RawPeer::exchange(this->port, TypeParam::accepted(kState, "v2")),
              LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(this->wait(), "v2");
    // Waiting again returns the outcome at once; the listener takes no further redirect.
    EXPECT_EQ(this->wait(), "v2");
    // Whether this late connection is closed without a byte or refused outright depends on timing,
    // so both are accepted. What matters is that "v3" does not replace the outcome.
    try {
        EXPECT_EQ(RawPeer::exchange(this->port, TypeParam::accepted(kState, "v3")), "");
    } catch (const std::system_error&) {
        // The listener is already closed.
    }
    EXPECT_EQ(this->wait(), "v2");
}

TYPED_TEST(BothReceivers, APeerThatStopsEarlyGetsNoAnswer) {
    this->start();
    const std::string request = TypeParam::accepted(kState, "v1");
    RawPeer early(this->port);
    // Twelve characters end inside the request line for both kinds: "POST /callba" and "GET
    // /?state=". The peer then ends its sending side but still reads, so an answer would be seen.
    // The full request that follows shows that the attempt survived.
    early.send(request.substr(0, 12));
    early.finishSending();
    EXPECT_EQ(early.readToEnd(), "");
    EXPECT_EQ(RawPeer::exchange(this->port, request), LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(this->wait(), "v1");
}

TYPED_TEST(BothReceivers, NoRequestWithinTheTimeLimitEndsWithTheTimeout) {
    this->start();
    auto waiting = std::async(std::launch::async, [this] { return this->wait(300); });
    // The wait has to be registered on the clock before time moves. If the clock advanced first,
    // the 300 seconds would be counted from the later time, and 299 + 1 would not reach the limit.
    ASSERT_TRUE(this->clock->waitForWaiters(1));
    this->clock->advance(299s);
    // A zero wait only asks for the state of the future: at 299 of 300 seconds the call must still
    // be blocked.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    this->clock->advance(1s);
    const AuthError error = authErrorOf([&] { waiting.get(); });
    EXPECT_EQ(error.code, TypeParam::timeoutCode);
    EXPECT_EQ(error, AuthError::withKey(TypeParam::timeoutCode,
                                        std::string("auth.") + TypeParam::timeoutCode));
}

// A stop that comes before start() is remembered: start() throws instead of opening a port, and a
// later wait throws too instead of blocking.
TYPED_TEST(BothReceivers, StoppedBeforeStartRefusesToStart) {
    this->receiver.stop();
    EXPECT_THROW(this->receiver.start({}), CancellationError);
    EXPECT_THROW(this->wait(), CancellationError);
}

TYPED_TEST(BothReceivers, StopOnTheWaitEndsTheAttempt) {
    this->start();
    std::stop_source stop;
    // The task reads stop by reference. It is declared after stop, so its future is destroyed
    // first, and that destructor joins the task.
    auto waiting =
        std::async(std::launch::async, [&] { return this->wait(300, stop.get_token()); });
    ASSERT_TRUE(this->clock->waitForWaiters(1));
    stop.request_stop();
    EXPECT_THROW(waiting.get(), CancellationError);
    // The attempt is over for everyone.
    EXPECT_THROW(this->wait(), CancellationError);
}

// Deriving from one concrete instantiation lets the tests below use start(), wait() and port
// without this->.
class BrowserReceiverTest : public BothReceivers<BrowserReceiver> {};

TEST_F(BrowserReceiverTest, ARequestInPiecesIsAnsweredOnceComplete) {
    start();
    const std::string request = BrowserReceiver::accepted(kState, "tok%2B1");
    RawPeer peer(port);
    const std::size_t blank = request.find("\r\n\r\n");
    // The pieces join without gap or overlap: the second ends at blank + 2, between the two line
    // breaks that close the header, and the third brings the last line break and the first 8 bytes
    // of the body. The end of the header therefore has to be found across two reads.
    for (const auto& piece : {request.substr(0, 7), request.substr(7, blank - 5),
                              request.substr(blank + 2, 10), request.substr(blank + 12)}) {
        peer.send(piece);
    }
    EXPECT_EQ(peer.readToEnd(), LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(wait(), "tok+1");
}

TEST_F(BrowserReceiverTest, BadLengthsAndOtherRequestsGetThe404AndTheAttemptGoesOn) {
    start();
    const std::string body = "state=the-state&refresh_token=t";
    std::string unfinishedHeader = "POST /callback HTTP/1.1\r\nX: ";
    unfinishedHeader.resize(65537, 'a');
    // Where a body is sent, it has the right state and a token, so the refusal must come from the
    // length, the path or the method. The last entry is 65537 bytes of header with no blank line.
    const std::vector<std::string> refused{
        "POST /callback HTTP/1.1\r\nHost: x\r\n\r\n" + body,
        "POST /callback HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + body,
        "POST /callback HTTP/1.1\r\nContent-Length: -3\r\n\r\n" + body,
        callbackPost(body, "/other"),
        "GET /callback?" + body + " HTTP/1.1\r\n\r\n",
        "OPTIONS /callback HTTP/1.1\r\n\r\n",
        unfinishedHeader,
    };
    for (const auto& request : refused) {
        EXPECT_EQ(RawPeer::exchange(port, request), kRefusal) << request.substr(0, 50);
    }
    // The body refused above is now accepted, which shows that no refusal used up the attempt. The
    // query after /callback does not count as part of the path.
    EXPECT_EQ(RawPeer::exchange(port, callbackPost(body, "/callback?nocache=1")),
              LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(wait(), "t");
}

TEST_F(BrowserReceiverTest, TheRightStateWithoutATokenGetsThePageAndFails) {
    start();
    // The right state ends the attempt even when the token is empty: the browser still gets its
    // page, while the waiting side gets the error.
    EXPECT_EQ(RawPeer::exchange(port, callbackPost("state=the-state&refresh_token=")),
              LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(authErrorOf([&] { wait(); }),
              AuthError::withKey("browser_failed", "auth.browser_failed"));
}

class GoogleReceiverTest : public BothReceivers<GoogleReceiver> {};

TEST_F(GoogleReceiverTest, OnlyAGetWithTheStateAndACodeIsAccepted) {
    start();
    // In order: a path without any query, a wrong method with valid parameters, a request line
    // without a target, and a wrong state. None of them may end the attempt.
    const std::vector<std::string> refused{
        "GET /favicon.ico HTTP/1.1\r\n\r\n",
        "POST /?state=the-state&code=c HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "GET\r\n\r\n",
        redirectGet("state=the-statf&code=c"),
    };
    for (const auto& request : refused) {
        EXPECT_EQ(RawPeer::exchange(port, request), kRefusal) << request;
    }
    // A request line that never ends is dropped without an answer.
    RawPeer endless(port);
    // 5 + 16380 = 16385 bytes without a line end. The sending side stays open, so readToEnd()
    // returns only because the receiver closes the connection.
    endless.send("GET /" + std::string(16380, 'a'));
    EXPECT_EQ(endless.readToEnd(), "");
    // Path and parameter order are free here, unlike the browser receiver's fixed /callback, and
    // the code is percent-decoded: "c%2F1" becomes "c/1".
    EXPECT_EQ(RawPeer::exchange(port, "GET /any/path?code=c%2F1&state=the-state HTTP/1.1\r\n\r\n"),
              LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(wait(), "c/1");
}

// An error with the right state ends the attempt as a cancellation, not as a failure, and the
// browser still gets the page.
TEST_F(GoogleReceiverTest, ARefusalGetsThePageAndCancelsTheSignIn) {
    start();
    EXPECT_EQ(RawPeer::exchange(port, redirectGet("error=access_denied&state=the-state")),
              LoopbackListener::pageAnswer(kPageText));
    EXPECT_EQ(authErrorOf([&] { wait(); }),
              AuthError::withKey("google_cancelled", "auth.google_cancelled"));
}

TEST(BrowserSignInRun, ABrowserThatDoesNotOpenFailsTheRun) {
    auto clock = std::make_shared<FakeClock>();
    std::string opened;
    // Nothing moves the fake clock, so the run can end only through the opener's false, not
    // through the 300-second limit.
    const auto error = authErrorOf([&] {
        BrowserSignIn::run(BrowserSignIn::Provider::google,
                           [&](const std::string& url) {
                               opened = url;
                               return false;
                           },
                           "http://127.0.0.1:1/auth/desktop", 300, clock, {});
    });
    EXPECT_EQ(error, AuthError::withKey("browser_failed", "auth.browser_failed"));
    EXPECT_TRUE(opened.starts_with(
        "http://127.0.0.1:1/auth/desktop?provider=google&redirect=http%3A%2F%2F127.0.0.1%3A"));
    // The listener is gone with the run.
    const auto at = opened.find("127.0.0.1%3A", 40) + 12;
    const auto port = static_cast<std::uint16_t>(std::stoi(opened.substr(at)));
    EXPECT_THROW(RawPeer peer(port), std::system_error);
}

}  // namespace
}  // namespace dovra::test
