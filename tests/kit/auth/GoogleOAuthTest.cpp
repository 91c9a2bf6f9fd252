// Google's PKCE sign-in pieces without a network: proof keys, the authorization URL, the
// redirect's reading, the code exchange and the app-scheme sign-in.

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/AuthError.hpp"
#include "auth/GoogleOAuth.hpp"
#include "auth/LoopbackReceiver.hpp"
#include "auth/PKCE.hpp"
#include "foundation/CancellationError.hpp"
#include "platform/APIError.hpp"
#include "tests/kit/auth/AuthServiceFixture.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"

namespace dovra {
namespace {

using namespace GoogleOAuth;
using test::authErrorOf;
using test::jsonAnswer;
using test::RoutedTransport;

// Builds the expected error for the comparisons below: the code is used twice, so keyed("network")
// stands for code "network" with key "auth.network".
AuthError keyed(const char* code) { return AuthError::withKey(code, std::string("auth.") + code); }

TEST(PKCETest, ChallengeIsTheS256OfTheVerifier) {
    // RFC 7636, appendix B.
    const PKCE known("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "s");
    EXPECT_EQ(known.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    const PKCE fresh;
    // 86 characters is what 64 random bytes take in unpadded Base64: 512 bits at six bits a
    // character is 85.3, rounded up.
    EXPECT_EQ(fresh.verifier.size(), 86u);
    EXPECT_EQ(fresh.state.size(), 32u);
    EXPECT_EQ(fresh.challenge, PKCE::challengeFor(fresh.verifier));
    // A second key made right away has to differ; a constant verifier and state would make the two
    // equal.
    EXPECT_NE(fresh, PKCE());
    // The argument counts bytes, not characters: 32 bytes are 256 bits, which need 43 characters
    // of six bits.
    EXPECT_EQ(randomURLSafeToken(32).size(), 43u);
    // npos means no character fell outside the URL-safe alphabet. '=' is not in the list either,
    // so padding would fail here too.
    EXPECT_EQ(randomURLSafeToken(64).find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

TEST(GoogleAuthorizationURLTest, HasTheEightPairsInOrder) {
    // The space in the state shows that it is percent-encoded (st%20ate), as a plus sign would be
    // a different answer.
    const PKCE pkce("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "st ate");
    // Comparing the whole string fixes the order of the pairs as well as their encoding. The base
    // address carries its own query, ?x=1, which must be replaced rather than extended.
    EXPECT_EQ(
        googleAuthorizationURL("https://auth.example/o/oauth2/v2/auth?x=1", "id 1",
                               "http://127.0.0.1:5000", pkce),
        "https://auth.example/o/oauth2/v2/auth?client_id=id%201&redirect_uri=http%3A%2F%2F127.0.0.1"
        "%3A5000&response_type=code&scope=openid%20email%20profile&code_challenge="
        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=st%20ate"
        "&prompt=select_account");
    // Both addresses are built by appending to the base, whose own path /base is kept.
    EXPECT_EQ(
        endpoints("http://127.0.0.1:9/base"),
        (Endpoints{"http://127.0.0.1:9/base/o/oauth2/v2/auth", "http://127.0.0.1:9/base/token"}));
    // Text that is no usable base address gives no endpoints instead of a half-built pair.
    EXPECT_EQ(endpoints("nothing"), std::nullopt);
}

TEST(RedirectSchemeTest, ReversesInstalledClientIDsOnly) {
    // The part before the fixed suffix moves behind the reversed domain. That part may hold a
    // letter outside ASCII, but being empty or holding an underscore or a dot gives no scheme, as
    // does a suffix that differs by one letter or is absent.
    const std::map<std::string, std::optional<std::string>> cases{
        {"123-abc.apps.googleusercontent.com", "com.googleusercontent.apps.123-abc"},
        {"äbc9.apps.googleusercontent.com", "com.googleusercontent.apps.äbc9"},
        {".apps.googleusercontent.com", std::nullopt},
        {"12_3.apps.googleusercontent.com", std::nullopt},
        {"12.3.apps.googleusercontent.com", std::nullopt},
        {"123.apps.googleusercontent.co", std::nullopt},
        {"123", std::nullopt}};
    for (const auto& [clientID, scheme] : cases)
        EXPECT_EQ(redirectScheme(clientID), scheme) << clientID;
}

TEST(ParseCallbackTest, NeedsTheStateAndReadsTheCode) {
    struct Case {
        std::string target;
        Callback expected;
    };
    // The state decides first: a missing or different one gives Ignore, even when a code is
    // present, and S2 does not pass as S. With the right state, an absent or empty code gives
    // Denied. Of two codes the last counts, %2F is decoded while a plus stays a plus, and a
    // fragment is cut off. A broken escape (%zz) or a raw space makes the whole target Ignore,
    // although its state matches.
    const std::vector<Case> cases{
        {"/?state=S&code=C", Code{"C"}},
        {"?state=S&code=C", Code{"C"}},
        {"/any/path?code=a%2Fb+c&state=S", Code{"a/b+c"}},
        {"/?state=S&code=1&code=2", Code{"2"}},
        {"/?state=S&error=access_denied", Denied{}},
        {"/?state=S&code=", Denied{}},
        {"/?state=S&code", Denied{}},
        {"/?state=T&code=C", Ignore{}},
        {"/?state=S2&code=C", Ignore{}},
        {"/?code=C", Ignore{}},
        {"/favicon.ico", Ignore{}},
        {"/?state=S&code=C%zz", Ignore{}},
        {"/?state=S&code=C D", Ignore{}},
        {"/?state=S&code=C#frag", Code{"C"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseCallback(c.target, "S"), c.expected) << c.target;
    // A full URL with a custom scheme is read by the same rules as a bare request target.
    EXPECT_EQ(parseCallbackURL("com.googleusercontent.apps.1:/oauth2redirect?state=S&code=C", "S"),
              Callback(Code{"C"}));
    EXPECT_EQ(parseCallbackURL("com.googleusercontent.apps.1:/oauth2redirect?code=C", "S"),
              Callback(Ignore{}));
}

TEST(LoopbackReceiverReading, ReadsOnlyTheRequestLine) {
    using Kind = LoopbackListener::Verdict::Kind;
    // For an accepted request, value is the code read from it; for the other kinds it has to stay
    // empty.
    struct Case {
        std::string received;
        Kind kind;
        std::string value;
    };
    // A line without its CRLF is not judged yet, even if it already looks complete, because more
    // of it may follow. That patience is bounded: 16405 bytes without a line end are dropped.
    // Extra spaces around the target are tolerated, and headers after the line play no part. A
    // POST is refused although its state and code are right.
    const std::vector<Case> cases{
        {"GET /?state=S&code=C HTTP/1.1\r\n", Kind::accept, "C"},
        {"GET  /x?code=C&state=S  HTTP/1.1\r\nHost: whatever", Kind::accept, "C"},
        {"GET /?state=S&code=C HTTP/1.1", Kind::readMore, ""},
        {"GET /" + std::string(16400, 'a'), Kind::drop, ""},
        {"POST /?state=S&code=C HTTP/1.1\r\n", Kind::refuse, ""},
        {"GET\r\n", Kind::refuse, ""},
        {"GET /favicon.ico HTTP/1.1\r\n", Kind::refuse, ""},
        {"GET /?state=S1&code=C HTTP/1.1\r\n", Kind::refuse, ""},
    };
    for (const auto& c : cases) {
        const auto verdict = LoopbackReceiver::readRequest(c.received, "S");
        EXPECT_EQ(verdict.kind, c.kind) << c.received.substr(0, 60);
        EXPECT_EQ(verdict.value, c.value);
        EXPECT_FALSE(verdict.error);
    }
    // A denial that carries the right state is still accepted, since it is the awaited answer. The
    // outcome travels as an exception in the verdict's error, not as a value.
    const auto denied = LoopbackReceiver::readRequest("GET /?state=S&error=x HTTP/1.1\r\n", "S");
    ASSERT_EQ(denied.kind, Kind::accept);
    EXPECT_EQ(authErrorOf([&] { std::rethrow_exception(denied.error); }),
              keyed("google_cancelled"));
}

// GoogleTest makes a new fixture for each test, so the answers set and the requests recorded by
// one test do not reach the next.
class CodeExchange : public ::testing::Test {
protected:
    // Everything but the client is fixed, which lets the tests compare whole request bodies.
    std::string exchange(const GoogleOAuthClient& client) {
        return exchangeGoogleCode("https://oauth.example/token", "code 1", client, "verifier",
                                  "http://127.0.0.1:5000", transport, {});
    }
    RoutedTransport transport;
};

TEST_F(CodeExchange, PostsTheFormAndReturnsTheIdToken) {
    // One answer set here serves both exchanges below.
    transport.answer("/token", jsonAnswer(200, {{"id_token", "id-1"}, {"access_token", "a"}}));
    EXPECT_EQ(exchange({"client", "sec ret"}), "id-1");
    // An empty secret stands for a client that has none; the second body compared below shows that
    // the field is then left out rather than sent empty.
    EXPECT_EQ(exchange({"client", ""}), "id-1");
    const auto sent = transport.requests("/token");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].timeout, 20);
    EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
    // Spaces become %20 here and not a plus, both in the code and in the secret.
    EXPECT_EQ(
        stringOf(sent[0].body),
        "code=code%201&client_id=client&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000&grant_type="
        "authorization_code&code_verifier=verifier&client_secret=sec%20ret");
    EXPECT_EQ(
        stringOf(sent[1].body),
        "code=code%201&client_id=client&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000&grant_type="
        "authorization_code&code_verifier=verifier");
}

TEST_F(CodeExchange, AnythingButATokenFails) {
    // In order: a 400 whose body still holds a token, an empty token, a token that is a number, no
    // token, and a body that is no JSON. The first shows that the status is checked and not just
    // the body.
    const std::vector<HTTPResponse> answers{
        jsonAnswer(400, {{"id_token", "id-1"}}), jsonAnswer(200, {{"id_token", ""}}),
        jsonAnswer(200, {{"id_token", 5}}), jsonAnswer(200, {{"access_token", "a"}}),
        HTTPResponse{200, bytesOf("not json"), {}}};
    for (const auto& answer : answers) {
        transport.answer("/token", answer);
        EXPECT_EQ(authErrorOf([&] { exchange({"c", ""}); }), keyed("google_failed"));
    }
    // A transport failure keeps its own key, so being offline is told apart from a refused
    // exchange.
    transport.failWith("/token", std::make_exception_ptr(APIError(0, "network")));
    EXPECT_EQ(authErrorOf([&] { exchange({"c", ""}); }), keyed("network"));
    // Cancellation passes through as its own type; turned into an AuthError, it would look like a
    // failed sign-in.
    transport.failWith("/token", std::make_exception_ptr(CancellationError()));
    EXPECT_THROW(exchange({"c", ""}), CancellationError);
}

// Walks the whole path: the scheme is derived from the client id, the presenter gets the
// authorization URL and returns the redirect, and the code in it is exchanged for the id token.
// The later calls change one thing each to end that path early.
TEST(AppSchemeSignIn, PresentsTheAuthorizationAndExchangesTheCode) {
    RoutedTransport transport;
    transport.answer("/token", jsonAnswer(200, {{"id_token", "id-2"}}));
    const Endpoints ends{"https://oauth.example/o/oauth2/v2/auth", "https://oauth.example/token"};
    const GoogleOAuthClient client{"42-x.apps.googleusercontent.com", ""};

    // The presenter plays Google: it answers with the state it was given and a chosen ending.
    auto presenting = [](std::string ending) {
        // The ending is copied because the outer call has returned, and its parameter is gone, by
        // the time this lambda runs.
        return [ending](const std::string& url, const std::string& scheme, std::stop_token) {
            EXPECT_EQ(scheme, "com.googleusercontent.apps.42-x");
            // The closing & pins the end of the value, so a longer redirect address would not
            // pass. The scheme is followed by a single slash, encoded as %3A%2F.
            EXPECT_NE(url.find("redirect_uri=com.googleusercontent.apps.42-x%3A%2Foauth2redirect&"),
                      std::string::npos);
            // Skips the 7 characters of "&state=" to reach the value, which ends at the next &.
            const auto at = url.find("&state=") + 7;
            const std::string state = url.substr(at, url.find('&', at) - at);
            // For "wrong" the ending is appended as well, so the redirect carries state=xwrong,
            // which matches nothing.
            return scheme + ":/oauth2redirect?state=" + (ending == "wrong" ? "x" : state) + ending;
        };
    };
    EXPECT_EQ(signInViaAppScheme(ends, client, transport, presenting("&code=C9"), {}), "id-2");
    // The token request has to name the same redirect address as the authorization did; OAuth
    // requires the two to be equal.
    EXPECT_NE(stringOf(transport.requests("/token").at(0).body)
                  .find("&redirect_uri=com.googleusercontent.apps.42-x%3A%2Foauth2redirect&"),
              std::string::npos);
    EXPECT_EQ(authErrorOf([&] {
                  signInViaAppScheme(ends, client, transport, presenting("&error=denied"), {});
              }),
              keyed("google_cancelled"));
    // A redirect with a foreign state is an error here. The presenter answers just once, so there
    // is no later request to wait for.
    EXPECT_EQ(
        authErrorOf([&] { signInViaAppScheme(ends, client, transport, presenting("wrong"), {}); }),
        keyed("google_failed"));
    // "plain-id" has no installed-client suffix, so no redirect scheme can be derived from it and
    // the sign-in is reported as unavailable.
    EXPECT_EQ(authErrorOf([&] {
                  signInViaAppScheme(ends, {"plain-id", ""}, transport, presenting(""), {});
              }),
              keyed("google_unavailable"));
    const PresentFunction refusing = [](const std::string&, const std::string&,
                                        std::stop_token) -> std::string {
        throw std::runtime_error("closed");
    };
    // What the presenter throws reaches the caller unchanged, not wrapped in an AuthError.
    EXPECT_THROW(signInViaAppScheme(ends, client, transport, refusing, {}), std::runtime_error);
}

}  // namespace
}  // namespace dovra
