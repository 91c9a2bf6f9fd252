// The browser sign-in and Google's PKCE sign-in end to end against the stand-in, with a test
// "browser" that follows the pages itself, down to the signed-in identity session.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/AuthError.hpp"
#include "auth/AuthService.hpp"
#include "auth/BrowserSignIn.hpp"
#include "auth/GoogleOAuth.hpp"
#include "auth/LoopbackListener.hpp"
#include "auth/PKCE.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Localization.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "service/FormEncoding.hpp"
#include "tests/auth/RawPeer.hpp"
#include "tests/auth/TestBrowser.hpp"
#include "tests/kit/auth/AuthServiceFixture.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"
#include "tests/support/RawHttp.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

constexpr const char* kClientID = "1234-test.apps.googleusercontent.com";
// The spaces are useful: the token request has to carry them as %20, and the Google sign-in test
// looks for exactly that in the raw body.
constexpr const char* kClientSecret = "not a real secret";

class SignInPagesOverHttp : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        AuthService::Endpoints endpoints{baseUrl(), baseUrl() + "/identitytoolkit",
                                         baseUrl() + "/securetoken"};
        service = AuthService::create(endpoints, transport, store, nullptr, clock);
        // Each inner pair begins with a string, so the JSON value becomes an object from client ID
        // to secret, not an array of arrays. A client ID used by a test has to match an entry
        // here.
        standin().setStateDocument("googleClients",
                                   json{{kClientID, kClientSecret}, {"public-client", ""}});
    }

    void TearDown() override {
        // The fixture lets go of the service before the transport it was built on, and of both
        // before the base class tears down.
        service.reset();
        transport.reset();
        StandinTest::TearDown();
    }

    json completePage(const std::string& pageURL, const std::string& email) {
        return completeSignInPage(standin().port(), pageURL, email);
    }
    std::string followAuthorization(const std::string& url, const std::string& choice) {
        return followGoogleAuthorization(url, choice);
    }

    // Runs the loopback flow and returns its ID token. `choice` is ready-made query text: callers
    // start it with "&" and encode it themselves, as in "&login_hint=p%40example.com".
    std::string signInWithGoogle(const GoogleOAuthClient& client, const std::string& choice) {
        const auto endpoints = *GoogleOAuth::endpoints(baseUrl());
        return GoogleOAuth::signInViaLoopback(
            endpoints, client, *transport, GoogleOAuth::timeout,
            [&](const std::string& url) {
                // The browser is expected to end on the same return page whether the user agreed
                // or refused, since the "&deny=1" case passes through here too. EXPECT rather than
                // ASSERT, because a fatal assertion cannot be used in a lambda that returns a
                // value.
                EXPECT_EQ(followAuthorization(url, choice),
                          LoopbackListener::pageAnswer(
                              l10n::text("auth.google_return_page", l10n::kKitTable)));
                return true;
            },
            clock, {});
    }

    std::shared_ptr<URLSessionTransport> transport;
    std::shared_ptr<TestSecretStore> store = std::make_shared<TestSecretStore>();
    // One clock serves the service and both sign-in flows. GoogleTest builds a new fixture for
    // each test, so no time or stored secret carries over.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<AuthService> service;
};

TEST_F(SignInPagesOverHttp, BrowserSignInTakesTheRightStateAfterAWrongOneAndSignsIn) {
    const std::string page = *BrowserSignIn::signInPage(baseUrl());
    const std::string returnPage =
        LoopbackListener::pageAnswer(l10n::text("auth.browser_return_page", l10n::kKitTable));
    // Kept outside the callback so the opened URL can still be examined after the sign-in has
    // ended.
    std::string opened;
    const SignedInUser user = service->signInWithRefreshToken(
        [&](std::stop_token stop) {
            return BrowserSignIn::run(
                BrowserSignIn::Provider::google,
                [&](const std::string& url) {
                    opened = url;
                    const json completed = completePage(url, "Browser.User@example.com");
                    const auto [port, target] =
                        loopbackTarget(completed["redirect"].get<std::string>());
                    EXPECT_EQ(target, "/callback");
                    const std::string token = completed["refresh_token"].get<std::string>();
                    const std::string state = completed["state"].get<std::string>();
                    // `port` is copied by name because not every compiler lets a lambda capture a
                    // structured binding directly.
                    auto post = [&, port = port](const std::string& sentState) {
                        const std::string body = stringOf(
                            formURLEncoded({{"state", sentState}, {"refresh_token", token}}));
                        // The peer keeps its sending side open, so Content-Length is what tells
                        // the receiver where the body ends. If no close comes within the peer's
                        // limit, the result is nullopt, which equals neither expected page and
                        // fails the check.
                        return RawPeer::exchange(
                            port, "POST /callback HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
                    };
                    // The wrong value is the right one plus a character, so a comparison of only
                    // the leading part would be caught. It goes first because the listener must
                    // refuse it and still be waiting for the right one.
                    EXPECT_EQ(post(state + "x"), std::string(LoopbackListener::refusal()));
                    EXPECT_EQ(post(state), returnPage);
                    return true;
                },
                page, BrowserSignIn::timeout, clock, stop);
        },
        {});
    EXPECT_EQ(user.email, "browser.user@example.com");
    EXPECT_EQ(service->currentUser(), user);
    EXPECT_EQ(queryValue(opened, "provider"), "google");
    EXPECT_EQ(queryValue(opened, "state").size(), 43u);
    // The stand-in's page serves what the program opens.
    const auto [port, target] = loopbackTarget(opened);
    const auto shown = exchangeRaw(
        "127.0.0.1", port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(shown);
    EXPECT_EQ(statusLine(*shown), "HTTP/1.1 200 OK");
}

TEST_F(SignInPagesOverHttp, GoogleLoopbackSignInEndsSignedIn) {
    std::string idToken;
    const SignedInUser user = service->signInWithGoogle(
        [&](std::stop_token) {
            return idToken = signInWithGoogle({kClientID, kClientSecret},
                                              "&login_hint=g.user%40example.com");
        },
        {});
    EXPECT_EQ(user.email, "g.user@example.com");
    const auto sent = standin().requests("/token");
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(sent.size(), 1u);
    const std::string body = sent[0].body;
    EXPECT_NE(body.find("&client_secret=not%20a%20real%20secret"), std::string::npos) << body;
    // The redirect in the exchange is the authorization's, without a trailing "/".
    const std::string redirect = queryValue("?" + body, "redirect_uri");
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    EXPECT_EQ(redirect.find('/', 8), std::string::npos);
}

TEST_F(SignInPagesOverHttp, GoogleSignInWithoutASecretAndARefusal) {
    EXPECT_FALSE(signInWithGoogle({"public-client", ""}, "&login_hint=p%40example.com").empty());
    // The field must be absent altogether, not sent with an empty value. `at` throws if no token
    // request was made, which also fails the test.
    EXPECT_EQ(standin().requests("/token").at(0).body.find("client_secret"), std::string::npos);
    EXPECT_EQ(authErrorOf([&] {
                  signInWithGoogle({kClientID, kClientSecret}, "&deny=1");
              }),
              AuthError::withKey("google_cancelled", "auth.google_cancelled"));
}

TEST_F(SignInPagesOverHttp, TheTokenEndpointChecksEveryPartOfTheExchange) {
    const auto endpoints = *GoogleOAuth::endpoints(baseUrl());
    // Nothing needs to listen here: the code is read from the Location header, and the address
    // only has to match between authorization and exchange.
    const std::string redirect = "http://127.0.0.1:4999";
    // A code from the stand-in's authorization, as Google's redirect would carry it.
    auto issueCode = [&](const PKCE& pkce) {
        const std::string url =
            googleAuthorizationURL(endpoints.authorization, kClientID, redirect, pkce) +
            "&login_hint=c%40example.com";
        const auto [port, target] = loopbackTarget(url);
        const auto answer =
            exchangeRaw("127.0.0.1", port,
                        "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return queryValue(headerValue(answer.value_or(""), "Location"), "code");
    };
    struct Case {
        const char* name;
        std::string secret, verifier, redirect;
    };
    const PKCE pkce;
    // Each case changes one value and keeps the others right, so a refusal points to that value. A
    // new PKCE() supplies a verifier that does not belong to the challenge sent with the
    // authorization.
    const std::vector<Case> refused{
        {"wrongSecret", "other", pkce.verifier, redirect},
        {"wrongVerifier", kClientSecret, PKCE().verifier, redirect},
        {"wrongRedirect", kClientSecret, pkce.verifier, redirect + "/"}};
    for (const auto& c : refused) {
        // A new code for each case, so no refusal can come from a code that an earlier attempt had
        // used.
        const std::string code = issueCode(pkce);
        // An empty code would be refused as well, and the case would pass for the wrong reason.
        ASSERT_FALSE(code.empty());
        EXPECT_EQ(authErrorOf([&] {
                      exchangeGoogleCode(endpoints.token, code, {kClientID, c.secret}, c.verifier,
                                         c.redirect, *transport, {});
                  }),
                  AuthError::withKey("google_failed", "auth.google_failed"))
            << c.name;
    }
    // The counterpart to the refusals: with every value right the exchange succeeds. Repeating it
    // with identical arguments then leaves the spent code as the only difference.
    const std::string code = issueCode(pkce);
    EXPECT_FALSE(exchangeGoogleCode(endpoints.token, code, {kClientID, kClientSecret},
                                    pkce.verifier, redirect, *transport, {})
                     .empty());
    // A code serves once.
    EXPECT_EQ(authErrorOf([&] {
                  exchangeGoogleCode(endpoints.token, code, {kClientID, kClientSecret},
                                     pkce.verifier, redirect, *transport, {});
              }),
              AuthError::withKey("google_failed", "auth.google_failed"));
}

}  // namespace
}  // namespace dovra::test
