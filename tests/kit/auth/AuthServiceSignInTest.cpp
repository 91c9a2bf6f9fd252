// The identity client's configuration fetch, accounts methods, error mapping and sign-ins.

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/APIError.hpp"
#include "tests/kit/auth/AuthServiceFixture.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

// Runs the identity client against a transport double that answers by URL part and a secret store
// double that counts writes. A test scripts the replies, calls the service, then checks the
// requests sent, the session kept and the error thrown. Setting a reply for a URL part already in
// use replaces the old one, so one test can walk through several replies in order. Sign-ins that
// fail are also checked for what they leave behind: the user, the state key and the store must
// stay as they were.
json bodyOf(const HTTPRequest& request) { return json::parse(stringOf(request.body)); }

// The key holds characters that would break a query string, so the expected URL shows each one
// escaped: the space becomes %20, the slash %2F, the plus %2B, and é its two UTF-8 bytes %C3%A9.
// The configuration answer must be set before the first call, because the client fetches its key
// on demand.
TEST_F(AuthServiceTest, AccountsMethodRequestCarriesTheEncodedKeyAndJsonBody) {
    transport->answer("account/config",
                      jsonAnswer(200, {{"apiKey", "k y/+é"}, {"projectId", "p"}}));
    transport->answer("v1/accounts:sendOobCode", jsonAnswer(200, {{"email", "a@b.c"}}));
    service->sendPasswordReset("a@b.c", {});

    const auto config = transport->requests("account/config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0].method, "GET");
    EXPECT_EQ(config[0].url, "https://api.test/account/config");
    EXPECT_EQ(config[0].timeout, 15);
    EXPECT_TRUE(config[0].headers.empty());

    // The colon keeps the configuration request out of this list, since its URL contains
    // "account/config" and not "accounts:".
    const auto sent = transport->requests("accounts:");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].url, "https://identity.test/v1/accounts:sendOobCode?key=k%20y%2F%2B%C3%A9");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].timeout, 20);
    EXPECT_EQ(bodyOf(sent[0]), (json{{"requestType", "PASSWORD_RESET"}, {"email", "a@b.c"}}));
}

TEST_F(AuthServiceTest, ConfigurationIsFetchedUntilOneFetchSucceedsThenKept) {
    transport->answer("account/config", jsonAnswer(500, {{"error", "down"}}));
    // This route is ready from the start, so a mail request sent without a configuration would be
    // answered and recorded, and the check for no "accounts:" requests would catch it.
    transport->answer("v1/accounts:sendOobCode", jsonAnswer(200, json::object()));
    const AuthError unavailable = keyed("auth_unavailable", "auth.config_unavailable");
    EXPECT_EQ(authErrorOf([&] { service->sendPasswordReset("a@b.c", {}); }), unavailable);

    // An answer that does not decode counts like a failure; so does a lost connection.
    transport->answer("account/config", jsonAnswer(200, {{"apiKey", "k"}}));
    EXPECT_EQ(authErrorOf([&] { service->accountConfig({}); }), unavailable);
    // A projectId of the wrong type is refused just like a missing one; the number 5 is not turned
    // into text.
    transport->answer("account/config", jsonAnswer(200, {{"apiKey", "k"}, {"projectId", 5}}));
    EXPECT_EQ(authErrorOf([&] { service->accountConfig({}); }), unavailable);
    transport->failWith("account/config", std::make_exception_ptr(APIError::local("network")));
    EXPECT_EQ(authErrorOf([&] { service->accountConfig({}); }), unavailable);
    EXPECT_TRUE(transport->requests("accounts:").empty());

    transport->answer(
        "account/config",
        jsonAnswer(200, {{"apiKey", "k"}, {"projectId", "p"}, {"googleEnabled", true}}));
    EXPECT_EQ(service->accountConfig({}).googleEnabled, true);
    service->sendPasswordReset("a@b.c", {});
    service->sendPasswordReset("a@b.c", {});
    // Four failed fetches (status 500, missing projectId, numeric projectId, lost connection) and
    // one good one make five. The two password resets after the good one reuse the kept
    // configuration and add none.
    EXPECT_EQ(transport->requests("account/config").size(), 5u);
}

// One refused answer and the error it must become: status and body go into the transport, code and
// key are what the thrown AuthError has to carry.
struct ErrorCase {
    std::int64_t status;
    json body;
    std::string code;
    std::string key;
};

TEST_F(AuthServiceTest, IdentityErrorsMapToCodesAndMessages) {
    auto message = [](const std::string& text) {
        return json{{"error", {{"code", 400}, {"message", text}}}};
    };
    // The code is the first word of error.message once leading spaces are skipped, so "
    // WEAK_PASSWORD  trailing" gives WEAK_PASSWORD. An unknown word stays as the code but gets the
    // general text, and matching is case-sensitive, so the lower-case credentials code is unknown
    // too. Where no word can be read (empty or blank message, a number, an error that is a plain
    // string) the code becomes auth_failed. The 302 row shows that a redirect status is read as an
    // error as well.
    const ErrorCase cases[] = {
        {400, message("INVALID_LOGIN_CREDENTIALS"), "INVALID_LOGIN_CREDENTIALS",
         "auth.wrong_credentials"},
        {400, message("INVALID_PASSWORD"), "INVALID_PASSWORD", "auth.wrong_credentials"},
        {400, message("EMAIL_NOT_FOUND"), "EMAIL_NOT_FOUND", "auth.wrong_credentials"},
        {400, message("USER_DISABLED : The user account has been disabled."), "USER_DISABLED",
         "auth.disabled"},
        {400, message("EMAIL_EXISTS"), "EMAIL_EXISTS", "auth.email_exists"},
        {400, message("INVALID_EMAIL"), "INVALID_EMAIL", "auth.invalid_email"},
        {400, message("MISSING_EMAIL"), "MISSING_EMAIL", "auth.missing_email"},
        {400, message("MISSING_PASSWORD"), "MISSING_PASSWORD", "auth.missing_password"},
        {400, message("WEAK_PASSWORD : Password should be at least 6 characters"), "WEAK_PASSWORD",
         "auth.weak_password"},
        {400, message("   WEAK_PASSWORD  trailing"), "WEAK_PASSWORD", "auth.weak_password"},
        {429, message("TOO_MANY_ATTEMPTS_TRY_LATER : later"), "TOO_MANY_ATTEMPTS_TRY_LATER",
         "auth.too_many_attempts"},
        {400, message("OPERATION_NOT_ALLOWED"), "OPERATION_NOT_ALLOWED", "auth.provider_disabled"},
        {400, message("SOMETHING_NEW : text"), "SOMETHING_NEW", "auth.failed"},
        {400, message("invalid_login_credentials"), "invalid_login_credentials", "auth.failed"},
        {500, json::object(), "auth_failed", "auth.failed"},
        {400, message(""), "auth_failed", "auth.failed"},
        {400, message("   "), "auth_failed", "auth.failed"},
        {400, json{{"error", "EMAIL_EXISTS"}}, "auth_failed", "auth.failed"},
        {400, json{{"error", {{"message", 7}}}}, "auth_failed", "auth.failed"},
        {302, message("EMAIL_EXISTS"), "EMAIL_EXISTS", "auth.email_exists"},
        // 403 wins over whatever the body names.
        {403, message("EMAIL_EXISTS"), "api_key_restricted", "auth.key_restricted"},
        {403, json::object(), "api_key_restricted", "auth.key_restricted"},
    };
    for (const auto& c : cases) {
        // The same service takes every case in turn, so an error that left something behind would
        // show up in the state key and write count checked after the loop.
        transport->answer(kSignInPath, jsonAnswer(c.status, c.body));
        EXPECT_EQ(authErrorOf([&] { service->signIn("a@b.c", "pw", {}); }), keyed(c.code, c.key))
            << c.status << " " << c.body.dump();
    }
    EXPECT_EQ(service->stateKey(), "signed-out:0");
    EXPECT_EQ(store->writes(), 0);
}

TEST_F(AuthServiceTest, EveryMessageKeyHasItsOwnText) {
    const char* keys[] = {"auth.wrong_credentials",  "auth.disabled",
                          "auth.email_exists",       "auth.invalid_email",
                          "auth.missing_email",      "auth.missing_password",
                          "auth.weak_password",      "auth.too_many_attempts",
                          "auth.provider_disabled",  "auth.failed",
                          "auth.config_unavailable", "auth.network",
                          "auth.key_restricted",     "auth.email_not_verified",
                          "auth.superseded",         "auth.other_method",
                          "auth.browser_failed",     "auth.apple_failed"};
    // A set drops duplicates, so its size equals the number of keys only when no two keys share a
    // text.
    std::set<std::string> texts;
    for (const char* key : keys) {
        const std::string text = l10n::text(key, l10n::kKitTable);
        // A lookup that hands back the key itself counts as a missing text.
        EXPECT_NE(text, key) << "no text for " << key;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(keys));
    // Eleven is also the number of service codes in the error table above that map to a text of
    // their own, leaving out the general auth.failed and the 403 rule. A new mapped code has to
    // change this number.
    EXPECT_EQ(AuthService::errorMessageKeys().size(), 11u);
}

TEST_F(AuthServiceTest, TransportFailureAndStopBecomeNetworkErrors) {
    transport->failWith(kSignInPath, std::make_exception_ptr(APIError::local("network")));
    EXPECT_EQ(authErrorOf([&] { service->signIn("a@b.c", "pw", {}); }),
              keyed("network", "auth.network"));

    // This answer is never used: the stop wakes the held request, and the transport throws
    // CancellationError before it looks up a route.
    transport->answer(kSignInPath, jsonAnswer(200, signInAnswer("u1")));
    transport->hold(kSignInPath);
    std::stop_source stop;
    // Written by the caller thread and read here only after join(), which is what makes the
    // unguarded access correct.
    AuthError seen("", "");
    std::thread caller(
        [&] { seen = authErrorOf([&] { service->signIn("a@b.c", "pw", stop.get_token()); }); });
    // The stop must come after the request has reached the transport. Sent earlier, it would end
    // the call at the first cancellation check and leave the waiting request untested.
    ASSERT_TRUE(transport->waitForHeld(1));
    stop.request_stop();
    caller.join();
    // The caller sees a stopped password sign-in as the same network error as a lost connection,
    // not as CancellationError.
    EXPECT_EQ(seen, keyed("network", "auth.network"));
    EXPECT_FALSE(service->currentUser());
}

TEST_F(AuthServiceTest, PasswordSignInStoresTheSessionAndTellsTheChange) {
    int changes = 0;
    service->setOnChange([&] { ++changes; });
    transport->answer(kSignInPath, jsonAnswer(200, signInAnswer("u1", "ann@example.com")));

    EXPECT_EQ(service->signIn("ann@example.com", "pa ss", {}),
              (SignedInUser{"u1", "ann@example.com"}));
    // Comparing the whole body means an extra field fails the test as surely as a missing one. The
    // space in the password travels as it is, since this is JSON and not a form.
    EXPECT_EQ(
        bodyOf(transport->requests(kSignInPath).at(0)),
        (json{{"email", "ann@example.com"}, {"password", "pa ss"}, {"returnSecureToken", true}}));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(service->stateKey(), "u1:1");
    EXPECT_EQ(service->currentUser(), (SignedInUser{"u1", "ann@example.com"}));
    // Only uid, e-mail and refresh token are saved. The ID token and its expiry stay in memory, so
    // a field added to the stored session has to be added here too.
    EXPECT_EQ(json::parse(*store->text("session")),
              (json{{"uid", "u1"}, {"email", "ann@example.com"}, {"refreshToken", "refresh-1"}}));
    // A fresh token is handed out without a request.
    EXPECT_EQ(service->validIDToken(false, {}), service->currentSession()->idToken);
    EXPECT_TRUE(transport->requests(kTokenPath).empty());
}

TEST_F(AuthServiceTest, UnverifiedEmailRefusesPasswordSignInAndStoresNothing) {
    // Four ways to lack a verified e-mail: the claim is false, the claim is absent, the claim is
    // the string "true" instead of the boolean, or the token cannot be decoded. The last one
    // carries a localId, so a known uid does not make up for an unreadable token.
    const json unverified[] = {
        signInAnswer("u1", "a@b.c", false),
        {{"idToken", testToken({{"sub", "u1"}})}, {"refreshToken", "r"}},
        {{"idToken", testToken({{"sub", "u1"}, {"email_verified", "true"}})},
         {"refreshToken", "r"}},
        {{"idToken", "not a token"}, {"refreshToken", "r"}, {"localId", "u1"}},
    };
    for (const auto& answer : unverified) {
        transport->answer(kSignInPath, jsonAnswer(200, answer));
        EXPECT_EQ(authErrorOf([&] { service->signIn("a@b.c", "pw", {}); }),
                  keyed("email_not_verified", "auth.email_not_verified"))
            << answer.dump();
    }
    EXPECT_EQ(store->writes(), 0);
    EXPECT_EQ(service->stateKey(), "signed-out:0");
}

// One sign-in answer and the user it must give; name only labels a failing case in the output.
struct AnswerCase {
    const char* name;
    json answer;
    std::optional<SignedInUser> user;  // none: fails with auth_failed
};

// A claim in the token wins over the same field in the answer: with sub s1 and localId l1 the uid
// is s1. The answer fills in what the token lacks. A missing e-mail becomes an empty string, but a
// missing or non-string uid, or a missing refresh token, fails the sign-in.
TEST_F(AuthServiceTest, SignInAnswersGiveUidEmailAndRefreshTokenByTheirRules) {
    const std::string tokenWithSub =
        testToken({{"sub", "s1"}, {"email", "c@x.io"}, {"email_verified", true}});
    const std::string tokenNoSub = testToken({{"email_verified", true}});
    const AnswerCase cases[] = {
        {"claims win",
         {{"idToken", tokenWithSub}, {"refreshToken", "r"}, {"localId", "l1"}, {"email", "a@x.io"}},
         SignedInUser{"s1", "c@x.io"}},
        {"uid and email from the answer",
         {{"idToken", tokenNoSub}, {"refreshToken", "r"}, {"localId", "l1"}, {"email", "a@x.io"}},
         SignedInUser{"l1", "a@x.io"}},
        {"no email anywhere",
         {{"idToken", tokenNoSub}, {"refreshToken", "r"}, {"localId", "l1"}},
         SignedInUser{"l1", ""}},
        {"no uid", {{"idToken", tokenNoSub}, {"refreshToken", "r"}}, std::nullopt},
        {"uid not a string",
         {{"idToken", tokenNoSub}, {"refreshToken", "r"}, {"localId", 5}},
         std::nullopt},
        {"no refresh token", {{"idToken", tokenWithSub}, {"localId", "l1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A service reused from an earlier case would still hold that case's user, and the check
        // for no current user would fail.
        auto fresh = make();
        transport->answer(kSignInPath, jsonAnswer(200, c.answer));
        if (c.user) {
            EXPECT_EQ(fresh->signIn("a@x.io", "pw", {}), *c.user) << c.name;
        } else {
            EXPECT_EQ(authErrorOf([&] { fresh->signIn("a@x.io", "pw", {}); }),
                      keyed("auth_failed", "auth.failed"))
                << c.name;
            EXPECT_FALSE(fresh->currentUser()) << c.name;
        }
    }
}

TEST_F(AuthServiceTest, ExpiryIsOneHourWhenTheLifetimeIsMissingOrUnreadable) {
    // Each pair is the lifetime sent and the seconds expected. Only the "120" row differs from the
    // one-hour default, so it is the one that proves a string is really parsed; "abc" and an array
    // fall back to 3600.
    const std::pair<json, double> cases[] = {
        {"3600", 3600}, {3600, 3600}, {nullptr, 3600},
        {"abc", 3600},  {"120", 120}, {json::array(), 3600},
    };
    for (const auto& [lifetime, seconds] : cases) {
        json answer = signInAnswer("u1");
        // Null in the table means that the field is left out of the answer, not that a JSON null
        // is sent.
        if (lifetime.is_null()) {
            answer.erase("expiresIn");
        } else {
            answer["expiresIn"] = lifetime;
        }
        auto fresh = make();
        transport->answer(kSignInPath, jsonAnswer(200, answer));
        fresh->signIn("a@b.c", "pw", {});
        // The comparison is exact, so the test clock must read the same here as it did during the
        // sign-in.
        EXPECT_EQ(fresh->currentSession()->expiresAt.secondsSince2001,
                  clock->date().secondsSince2001 + seconds)
            << lifetime.dump();
    }
}

TEST_F(AuthServiceTest, FailedSaveAfterSignInLeavesTheUserAsBefore) {
    int changes = 0;
    service->setOnChange([&] { ++changes; });
    store->failWrites = true;
    transport->answer(kSignInPath, jsonAnswer(200, signInAnswer("u1")));
    // The store's own exception reaches the caller as it is and is not turned into an AuthError.
    EXPECT_THROW(service->signIn("a@b.c", "pw", {}), StoreFailure);
    EXPECT_FALSE(service->currentUser());
    EXPECT_EQ(service->stateKey(), "signed-out:0");
    EXPECT_EQ(changes, 0);

    // Signed in as someone else before: that session stays as it was.
    store->failWrites = false;
    // Writes have to work again before this, because signing in as u0 must save a session for the
    // later failure to leave alone.
    signInAs("u0");
    const auto before = service->currentSession();
    store->failWrites = true;
    transport->answer(kSignInPath, jsonAnswer(200, signInAnswer("u1")));
    EXPECT_THROW(service->signIn("a@b.c", "pw", {}), StoreFailure);
    EXPECT_EQ(service->currentSession(), before);
    // The count after the colon stays at 1: u0's sign-in raised it once and the failed one did not
    // touch it.
    EXPECT_EQ(service->stateKey(), "u0:1");
}

TEST_F(AuthServiceTest, MirrorGetsACopyAndItsFailureIsIgnored) {
    auto mirror = std::make_shared<TestSecretStore>();
    service = make(mirror);
    signInAs("u1");
    EXPECT_EQ(mirror->text("session"), store->text("session"));

    // Only writes fail from here on. Removal still works, so clearSession() empties the mirror,
    // the copy for u2 is then refused, and the mirror ends up with no session while the service is
    // signed in as u2.
    mirror->failWrites = true;
    service->clearSession();
    signInAs("u2");
    EXPECT_EQ(service->currentUser()->uid, "u2");
    EXPECT_FALSE(mirror->text("session"));
}

// Two requests in a row: the account is created, then the ID token from that answer asks for the
// mail. The unverified e-mail is no error here, unlike in a password sign-in, because no session
// is opened.
TEST_F(AuthServiceTest, SignUpAsksForTheVerificationMailAndDoesNotSignIn) {
    transport->answer("v1/accounts:signUp", jsonAnswer(200, signInAnswer("u1", "a@b.c", false)));
    transport->answer("v1/accounts:sendOobCode", jsonAnswer(200, {{"email", "a@b.c"}}));
    service->signUp("a@b.c", "secret", {});

    EXPECT_EQ(bodyOf(transport->requests("accounts:signUp").at(0)),
              (json{{"email", "a@b.c"}, {"password", "secret"}, {"returnSecureToken", true}}));
    EXPECT_EQ(bodyOf(transport->requests("accounts:sendOobCode").at(0)),
              (json{{"requestType", "VERIFY_EMAIL"},
                    {"idToken", signInAnswer("u1", "a@b.c", false)["idToken"]}}));
    EXPECT_FALSE(service->currentUser());
    EXPECT_EQ(service->stateKey(), "signed-out:0");
    EXPECT_EQ(store->writes(), 0);

    // Without an idToken the second request has nothing to send, so a 200 answer still fails.
    transport->answer("v1/accounts:signUp", jsonAnswer(200, {{"localId", "u1"}}));
    EXPECT_EQ(authErrorOf([&] { service->signUp("a@b.c", "secret", {}); }),
              keyed("auth_failed", "auth.failed"));
    transport->answer("v1/accounts:signUp", jsonAnswer(200, signInAnswer("u1", "a@b.c", false)));
    // An error in the second step reaches the caller with its own code, even though the account
    // request before it succeeded.
    transport->answer("v1/accounts:sendOobCode", identityError("TOO_MANY_ATTEMPTS_TRY_LATER"));
    EXPECT_EQ(authErrorOf([&] { service->signUp("a@b.c", "secret", {}); }).code,
              "TOO_MANY_ATTEMPTS_TRY_LATER");
}

// The answer carries an unverified e-mail, which signIn() would refuse. Here the token is used for
// the mail request and dropped, so neither a user nor a store write remains.
TEST_F(AuthServiceTest, ResendVerificationSignsInForATokenOnlyToAskForTheMail) {
    transport->answer(kSignInPath, jsonAnswer(200, signInAnswer("u1", "a@b.c", false)));
    transport->answer("v1/accounts:sendOobCode", jsonAnswer(200, {{"email", "a@b.c"}}));
    service->resendVerification("a@b.c", "secret", {});
    EXPECT_EQ(bodyOf(transport->requests("accounts:sendOobCode").at(0))["requestType"],
              "VERIFY_EMAIL");
    EXPECT_FALSE(service->currentUser());
    EXPECT_EQ(store->writes(), 0);
}

TEST_F(AuthServiceTest, GoogleSignInSendsTheProviderBodyAndNeedsAVerifiedEmail) {
    transport->answer("accounts:signInWithIdp", jsonAnswer(200, signInAnswer("g1", "g@x.io")));
    auto provider = [](std::stop_token) { return std::string("google id/token"); };
    EXPECT_EQ(service->signInWithGoogle(provider, {}), (SignedInUser{"g1", "g@x.io"}));
    // postBody is a form-encoded string inside the JSON, so the token is escaped there: "google
    // id/token" becomes google%20id%2Ftoken.
    EXPECT_EQ(bodyOf(transport->requests("signInWithIdp").at(0)),
              (json{{"postBody", "id_token=google%20id%2Ftoken&providerId=google.com"},
                    {"requestUri", "http://localhost"},
                    {"returnIdpCredential", true},
                    {"returnSecureToken", true}}));

    auto fresh = make();
    transport->answer("accounts:signInWithIdp",
                      jsonAnswer(200, signInAnswer("g1", "g@x.io", false)));
    EXPECT_EQ(authErrorOf([&] { fresh->signInWithGoogle(provider, {}); }).code,
              "email_not_verified");

    // This answer has status 200 and no tokens. Confirmation must therefore be checked before the
    // tokens, or the caller would get the general auth_failed.
    transport->answer("accounts:signInWithIdp",
                      jsonAnswer(200, {{"needConfirmation", true}, {"email", "g@x.io"}}));
    EXPECT_EQ(authErrorOf([&] { fresh->signInWithGoogle(provider, {}); }),
              keyed("account_exists_other_method", "auth.other_method"));
    // Only the boolean true asks for confirmation.
    json unconfirmed = signInAnswer("g2");
    unconfirmed["needConfirmation"] = "true";
    transport->answer("accounts:signInWithIdp", jsonAnswer(200, unconfirmed));
    EXPECT_EQ(fresh->signInWithGoogle(provider, {}).uid, "g2");
}

TEST_F(AuthServiceTest, ProviderFailurePassesThroughUnchanged) {
    // A type local to this test, so the client cannot know it; catching exactly this type proves
    // that the error was neither wrapped nor mapped.
    struct ProviderGaveUp : std::exception {};
    auto provider = [](std::stop_token) -> std::string { throw ProviderGaveUp(); };
    EXPECT_THROW(service->signInWithGoogle(provider, {}), ProviderGaveUp);
    EXPECT_THROW(service->signInWithRefreshToken(provider, {}), ProviderGaveUp);
    // Called without a URL part, requests() returns everything recorded. An empty list means the
    // provider runs before even the configuration is fetched.
    EXPECT_TRUE(transport->requests().empty());
}

// The same unverified answer makes Google sign-in fail. The nonce follows as a third field of the
// form string.
TEST_F(AuthServiceTest, AppleSignInDoesNotNeedAVerifiedEmail) {
    transport->answer("accounts:signInWithIdp",
                      jsonAnswer(200, signInAnswer("a1", "a@privaterelay", false)));
    EXPECT_EQ(service->signInWithApple("h.p.s", "nonce", {}),
              (SignedInUser{"a1", "a@privaterelay"}));
    EXPECT_EQ(bodyOf(transport->requests("signInWithIdp").at(0))["postBody"],
              "id_token=h.p.s&providerId=apple.com&nonce=nonce");
}

TEST_F(AuthServiceTest, SignInOvertakenWhileItsProviderWaitsIsSuperseded) {
    signInAs("u0");
    // A valid answer is in place, so the only thing that can fail this sign-in is the sign-out
    // during the provider's wait.
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("b1", testToken({{"sub", "b1"}}))));
    // The user signs out while the browser is still open.
    auto provider = [this](std::stop_token) {
        // This runs inside signInWithRefreshToken() on the same thread, so the service must not
        // hold a lock that clearSession() needs while it waits for a provider.
        service->clearSession();
        return std::string("refresh-b");
    };
    EXPECT_EQ(authErrorOf([&] { service->signInWithRefreshToken(provider, {}); }),
              keyed("superseded", "auth.superseded"));
    EXPECT_FALSE(service->currentUser());
    EXPECT_FALSE(store->text("session"));

    // The same for a sign-in whose answer arrives after another sign-in completed.
    transport->on(kSignInPath, [this](const HTTPRequest&) {
        // The route is replaced first, or the nested signIn() would enter this handler again
        // without end. The transport calls handlers from a copy and outside its lock, which is
        // what allows both calls here.
        transport->answer(kSignInPath, jsonAnswer(200, signInAnswer("u2")));
        service->signIn("x@y.z", "pw", {});
        return jsonAnswer(200, signInAnswer("u1"));
    });
    EXPECT_EQ(authErrorOf([&] { service->signIn("a@b.c", "pw", {}); }).code, "superseded");
    EXPECT_EQ(service->currentUser()->uid, "u2");
}

TEST_F(AuthServiceTest, BrowserSignInExchangesTheRefreshToken) {
    // There is no refresh_token in this answer, so the session has to keep the one that was sent.
    transport->answer(kTokenPath, jsonAnswer(200, {{"id_token", testToken({{"email", "b@x.io"}})},
                                                   {"user_id", "b1"},
                                                   {"expires_in", 60}}));
    auto provider = [](std::stop_token) { return std::string("refresh/b"); };
    // No verified e-mail is needed here; uid from "user_id", the sent token is kept.
    EXPECT_EQ(service->signInWithRefreshToken(provider, {}), (SignedInUser{"b1", "b@x.io"}));
    const auto sent = transport->requests(kTokenPath).at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "https://token.test/v1/token?key=key-1");
    EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.timeout, 20);
    // The token endpoint takes a form and not JSON, so the slash in "refresh/b" is escaped as %2F,
    // while the session keeps the plain text.
    EXPECT_EQ(stringOf(sent.body), "grant_type=refresh_token&refresh_token=refresh%2Fb");
    EXPECT_EQ(service->currentSession()->refreshToken, "refresh/b");
    EXPECT_EQ(service->currentSession()->expiresAt.secondsSince2001,
              clock->date().secondsSince2001 + 60);

    // Each of these becomes browser_failed, and the service's own code is not passed on as it is
    // for the accounts methods. The last row has a usable token but status 201, and is refused for
    // the status alone.
    const HTTPResponse refused[] = {
        identityError("INVALID_REFRESH_TOKEN"),
        jsonAnswer(200, {{"id_token", ""}, {"user_id", "b1"}}),
        jsonAnswer(200, {{"user_id", "b1"}}),
        jsonAnswer(201, {{"id_token", testToken({{"sub", "b1"}})}, {"user_id", "b1"}}),
    };
    for (const auto& answer : refused) {
        transport->answer(kTokenPath, answer);
        EXPECT_EQ(authErrorOf([&] { service->signInWithRefreshToken(provider, {}); }),
                  keyed("browser_failed", "auth.browser_failed"));
    }
    transport->failWith(kTokenPath, std::make_exception_ptr(APIError::local("network")));
    EXPECT_EQ(authErrorOf([&] { service->signInWithRefreshToken(provider, {}); }).code, "network");
    // Cancellation leaves this sign-in as CancellationError, whereas a stopped password sign-in
    // reports a network error.
    transport->failWith(kTokenPath, std::make_exception_ptr(CancellationError()));
    EXPECT_THROW(service->signInWithRefreshToken(provider, {}), CancellationError);
    // The user from the first exchange is still signed in after all the failed ones.
    EXPECT_EQ(service->currentUser()->uid, "b1");
}

// The provider has already delivered its token when the configuration fetch fails, and the error
// names the configuration, not the browser.
TEST_F(AuthServiceTest, BrowserSignInWithoutConfigurationIsUnavailable) {
    transport->answer("account/config", jsonAnswer(503, json::object()));
    auto provider = [](std::stop_token) { return std::string("r"); };
    EXPECT_EQ(authErrorOf([&] { service->signInWithRefreshToken(provider, {}); }),
              keyed("auth_unavailable", "auth.config_unavailable"));
}

}  // namespace
}  // namespace dovra::test
