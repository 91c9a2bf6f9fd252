// The identity client over real HTTP against the stand-in's identity service: accounts,
// mails, provider sign-ins, and the session surviving restarts with its shared refresh.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/AppleNonce.hpp"
#include "auth/AppleSignIn.hpp"
#include "auth/AuthError.hpp"
#include "auth/AuthService.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "tests/kit/auth/AuthServiceFixture.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"
#include "tests/kit/concurrency/Eventually.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRefreshPath = "/securetoken/v1/token";
// Two tests search for this text word for word, in the dumped accounts and in the captured log, so
// it has to be a phrase that would not turn up there by chance.
constexpr const char* kPassword = "correct horse";

class IdentityOverHttp : public StandinTest {
protected:
    // The base goes first because make() builds its addresses from baseUrl(). No session is loaded
    // here, so a test begins signed out with an empty store.
    void SetUp() override {
        StandinTest::SetUp();
        transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        service = make();
    }

    void TearDown() override {
        // Closing the transport's kept-alive connections lets the stand-in stop at once.
        service.reset();
        // The service was handed this transport, so it is released first; dropping our share
        // closes connections only when nobody else still holds one.
        transport.reset();
        StandinTest::TearDown();
    }

    // A new service over the same secret store: the program starting again.
    std::shared_ptr<AuthService> make() {
        // The two prefixes are the ones the tests script and count by: "/securetoken" here plus
        // "/v1/token" gives kRefreshPath.
        AuthService::Endpoints endpoints{baseUrl(), baseUrl() + "/identitytoolkit",
                                         baseUrl() + "/securetoken"};
        // Transport, store and clock are the same objects for every service made in a test. That
        // is why a later one finds the saved record and sees the advanced time.
        return AuthService::create(endpoints, transport, store, nullptr, clock);
    }
    std::shared_ptr<AuthService> restart() {
        auto restarted = make();
        // Needs a saved record, so a test has to sign in before it restarts. It is EXPECT and not
        // ASSERT because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(restarted->loadSession());
        return restarted;
    }

    // The code of the last mail of `type` the stand-in recorded for `email`.
    std::string mailCode(const std::string& type, const std::string& email) {
        // Each match overwrites the one before, so the newest code wins: after a sign-up and a
        // resend there are two VERIFY_EMAIL mails and the second one's code is returned. The
        // address is compared exactly, letter case included.
        std::string code;
        for (const auto& mail : standin().stateDocument("identityMail").value_or(json::array())) {
            if (mail["requestType"] == type && mail["email"] == email)
                code = mail["oobCode"].get<std::string>();
        }
        // With no mail the test is marked failed but runs on with an empty code.
        EXPECT_FALSE(code.empty()) << "no " << type << " mail for " << email;
        return code;
    }

    // Signs up, follows the verification mail and signs in.
    SignedInUser signedInAccount(const std::string& email) {
        // Signing up opens no session, and signing in before the code is posted would be refused
        // with email_not_verified, so these three calls cannot be reordered. They go through
        // `service`, which leaves the session in the shared store for restart() to find.
        service->signUp(email, kPassword, {});
        service->post("update", json{{"oobCode", mailCode("VERIFY_EMAIL", email)}}, {});
        return service->signIn(email, kPassword, {});
    }

    std::string storedRefreshToken() {
        // Reads the saved record and not the service's memory, so it shows what a restart would
        // find. A session must have been saved: the optional is dereferenced unchecked.
        return json::parse(*store->text("session"))["refreshToken"].get<std::string>();
    }

    // Holds the next refresh at the stand-in, answering it for `uid` once released.
    void holdRefresh(const std::string& uid, const std::string& idToken) {
        // The stored refresh token is read now, while the answer is being scripted, so the user
        // must already be signed in. Handing the same token back means a successful refresh leaves
        // the saved one unchanged.
        standin().script({{"path", kRefreshPath},
                          {"hold", true},
                          {"json",
                           {{"id_token", idToken},
                            {"refresh_token", storedRefreshToken()},
                            {"user_id", uid},
                            {"expires_in", "3600"}}}});
    }

    std::shared_ptr<URLSessionTransport> transport;
    // Made with the fixture and not in SetUp; googletest builds a new fixture for each test, so no
    // session leaks from one to the next.
    std::shared_ptr<TestSecretStore> store = std::make_shared<TestSecretStore>();
    // Time moves only when a test advances it, which keeps a token's age independent of how long
    // the requests take.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<AuthService> service;
};

std::future<std::string> tokenLater(const std::shared_ptr<AuthService>& service,
                                    bool force = false) {
    // The async policy guarantees a thread of its own; a deferred call would not start before
    // get(). The lambda copies the shared pointer, so the service lives as long as the call, and
    // an exception comes out of get(). The future's destructor waits for the thread, so a held
    // request has to be released before the future goes away.
    return std::async(std::launch::async,
                      [service, force] { return service->validIDToken(force, {}); });
}

TEST_F(IdentityOverHttp, SignUpThenVerifiedSignInKeepsOnlyASaltedHash) {
    service->signUp("Ann@Example.com", kPassword, {});
    // Signing up alone signs nobody in; the sign-in right after it is refused until the mailed
    // code has been used.
    EXPECT_FALSE(service->currentUser());
    EXPECT_EQ(authErrorOf([&] { service->signIn("ann@example.com", kPassword, {}); }).code,
              "email_not_verified");
    service->resendVerification("ann@example.com", kPassword, {});
    const auto mails = standin().stateDocument("identityMail").value();
    // One mail from the sign-up and one from the resend. The refused sign-in between them sent
    // none.
    EXPECT_EQ(mails.size(), 2u);

    service->post("update", json{{"oobCode", mailCode("VERIFY_EMAIL", "ann@example.com")}}, {});
    const SignedInUser user = service->signIn("ann@example.com", kPassword, {});
    EXPECT_EQ(user.email, "ann@example.com");
    // The saved record must name the same user the call returned, as that record is all a restart
    // has to go on.
    EXPECT_EQ(json::parse(*store->text("session"))["uid"], user.uid);

    const json accounts = standin().stateDocument("identityAccounts").value();
    const json& account = accounts.at(user.uid);
    EXPECT_EQ(account["passwordHash"].get<std::string>().size(), 64u);
    EXPECT_FALSE(account["passwordSalt"].get<std::string>().empty());
    // Searches the dump of the whole document, so the password would be found in whichever field
    // it had been stored.
    EXPECT_EQ(accounts.dump().find(kPassword), std::string::npos);
}

TEST_F(IdentityOverHttp, ServiceRefusalsArriveAsTheirCodesAndTexts) {
    const SignedInUser bob = signedInAccount("bob@example.com");
    // `code` is the refusal as the service words it and `key` names the localized text the user
    // gets to read; `name` only labels a failure.
    struct Case {
        const char* name;
        std::function<void()> operation;
        std::string code;
        std::string key;
    };
    // The rows rely on bob existing and being enabled. A wrong password and an unknown address
    // must look alike in both code and text, while a reset for nobody keeps its own code and
    // shares only the text. "BOB@" collides with "bob@", so letter case does not make a new
    // address. The unknown method ends at the general text auth.failed.
    const std::vector<Case> cases = {
        {"wrong password", [&] { service->signIn("bob@example.com", "not it", {}); },
         "INVALID_LOGIN_CREDENTIALS", "auth.wrong_credentials"},
        {"unknown address", [&] { service->signIn("nobody@example.com", kPassword, {}); },
         "INVALID_LOGIN_CREDENTIALS", "auth.wrong_credentials"},
        {"taken address", [&] { service->signUp("BOB@example.com", kPassword, {}); },
         "EMAIL_EXISTS", "auth.email_exists"},
        {"short password", [&] { service->signUp("new@example.com", "12345", {}); },
         "WEAK_PASSWORD", "auth.weak_password"},
        {"not an address", [&] { service->signUp("new.example.com", kPassword, {}); },
         "INVALID_EMAIL", "auth.invalid_email"},
        {"no address", [&] { service->signUp("", kPassword, {}); }, "MISSING_EMAIL",
         "auth.missing_email"},
        {"no password", [&] { service->signIn("bob@example.com", "", {}); }, "MISSING_PASSWORD",
         "auth.missing_password"},
        {"reset for nobody", [&] { service->sendPasswordReset("nobody@example.com", {}); },
         "EMAIL_NOT_FOUND", "auth.wrong_credentials"},
        {"unknown method", [&] { service->post("fly", json::object(), {}); }, "NOT_FOUND",
         "auth.failed"},
    };
    for (const auto& c : cases) {
        // Compares whole errors, so a right code with the wrong text fails too.
        EXPECT_EQ(authErrorOf(c.operation), AuthError(c.code, l10n::text(c.key, l10n::kKitTable)))
            << c.name;
    }

    // A state document is replaced as a whole, so the test reads it, changes one field and puts
    // everything back. This comes after the table, whose rows need bob enabled.
    json accounts = standin().stateDocument("identityAccounts").value();
    accounts[bob.uid]["disabled"] = true;
    standin().setStateDocument("identityAccounts", accounts);
    EXPECT_EQ(authErrorOf([&] { service->signIn("bob@example.com", kPassword, {}); }),
              AuthError("USER_DISABLED", l10n::text("auth.disabled", l10n::kKitTable)));

    standin().script(
        {{"path", "/identitytoolkit/v1/accounts:signInWithPassword"}, {"status", 403}});
    EXPECT_EQ(authErrorOf([&] { service->signIn("bob@example.com", kPassword, {}); }).code,
              "api_key_restricted");
}

TEST_F(IdentityOverHttp, FirstTokenAfterARestartRefreshesAndIsAcceptedByTheService) {
    const SignedInUser user = signedInAccount("cy@example.com");
    auto restarted = restart();
    EXPECT_EQ(restarted->currentUser(), user);

    // The restarted service has to ask for a token although the sign-in was a moment ago. The
    // second call answers from memory, so the count stays at 1.
    const std::string token = restarted->validIDToken(false, {});
    EXPECT_EQ(standin().requests(kRefreshPath).size(), 1u);
    EXPECT_EQ(restarted->validIDToken(false, {}), token);
    EXPECT_EQ(standin().requests(kRefreshPath).size(), 1u);

    // The service itself looks the token up and finds the user, so it is a real token and not just
    // a non-empty string.
    const json found = restarted->post("lookup", json{{"idToken", token}}, {});
    EXPECT_EQ(found["users"][0]["localId"], user.uid);
    // Stale by the client's clock: the next call refreshes again.
    clock->advance(std::chrono::seconds(3600 - 120));
    // The clock moved 3600 - 120 = 3480 seconds. A token good for 3600 still has 120 left, and the
    // client already counts that as too little.
    EXPECT_NE(restarted->validIDToken(false, {}), token);
    EXPECT_EQ(standin().requests(kRefreshPath).size(), 2u);
}

TEST_F(IdentityOverHttp, TenConcurrentCallersMakeOneRefreshRequest) {
    const SignedInUser user = signedInAccount("dee@example.com");
    auto restarted = restart();
    const std::string shared = testToken({{"sub", user.uid}, {"n", 1}});
    holdRefresh(user.uid, shared);

    std::vector<std::future<std::string>> callers;
    // Nine callers ask normally and the tenth, i == 9, forces a refresh. A forced call has to join
    // the refresh under way and not start its own.
    for (int i = 0; i < 10; ++i) callers.push_back(tokenLater(restarted, i == 9));
    standin().waitForHeld(kRefreshPath, 1);
    // The answer may go out only when all ten are waiting. A caller arriving later would find the
    // new token in memory and prove nothing about sharing, and a late forced one would send a
    // second request.
    ASSERT_TRUE(eventually([&] { return restarted->refreshWaiters() == 10; }));
    standin().release(kRefreshPath);

    for (auto& caller : callers) EXPECT_EQ(caller.get(), shared);
    EXPECT_EQ(standin().requests(kRefreshPath).size(), 1u);
}

TEST_F(IdentityOverHttp, SessionEndingAnswersDeleteTheStoredRecord) {
    // `code` is the reason expected from the refresh endpoint, and `endAtTheService` brings the
    // account into the state that produces it.
    struct Case {
        const char* code;
        std::function<void(const std::string& uid, const std::string& email)> endAtTheService;
    };
    const std::vector<Case> cases = {
        {"TOKEN_EXPIRED",
         [&](const std::string&, const std::string& email) {
             // A password reset ends every session signed in with the old password.
             service->sendPasswordReset(email, {});
             service->post("resetPassword",
                           json{{"oobCode", mailCode("PASSWORD_RESET", email)},
                                {"newPassword", "another one"}},
                           {});
         }},
        {"USER_DISABLED",
         [&](const std::string& uid, const std::string&) {
             json accounts = standin().stateDocument("identityAccounts").value();
             accounts[uid]["disabled"] = true;
             standin().setStateDocument("identityAccounts", accounts);
         }},
        {"USER_NOT_FOUND",
         [&](const std::string& uid, const std::string&) {
             json accounts = standin().stateDocument("identityAccounts").value();
             accounts.erase(uid);
             standin().setStateDocument("identityAccounts", accounts);
         }},
        {"INVALID_REFRESH_TOKEN",
         [&](const std::string&, const std::string&) {
             // An empty document forgets every refresh token at once while the account itself
             // stays.
             standin().setStateDocument("identityRefreshTokens", json::object());
         }},
        {"PROJECT_NUMBER_MISMATCH",
         [&](const std::string&, const std::string&) {
             standin().setStateDocument("identity", {{"refreshError", "PROJECT_NUMBER_MISMATCH"}});
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Starts each round with empty settings, so no refreshError from another round can decide
        // this one.
        standin().setStateDocument("identity", json::object());
        service = make();
        const std::string email = "e" + std::to_string(++n) + "@example.com";
        const SignedInUser user = signedInAccount(email);
        c.endAtTheService(user.uid, email);

        auto restarted = restart();
        // Whatever the service's reason, the caller sees the same loginRequired; c.code appears
        // only in the failure message.
        EXPECT_EQ(apiErrorOf([&] { restarted->validIDToken(false, {}); }),
                  APIError::loginRequired())
            << c.code;
        EXPECT_FALSE(restarted->currentUser()) << c.code;
        EXPECT_FALSE(store->text("session")) << c.code;
        const auto sent = standin().requests(kRefreshPath);
        EXPECT_EQ(sent.size(), static_cast<std::size_t>(n)) << c.code;
    }
}

TEST_F(IdentityOverHttp, SignOutDuringTheRefreshWaitGivesAccountChangedAndWritesNothing) {
    const SignedInUser user = signedInAccount("fay@example.com");
    auto restarted = restart();
    holdRefresh(user.uid, testToken({{"sub", user.uid}}));
    auto caller = tokenLater(restarted);
    // Without this wait the sign-out could come before the request was sent, and the test would
    // miss the case it is about.
    standin().waitForHeld(kRefreshPath, 1);

    EXPECT_TRUE(restarted->clearSession());
    // Counted after the sign-out, so a write of its own would not matter; only what the late
    // answer writes can change the number.
    const int writes = store->writes();
    standin().release(kRefreshPath);
    // The answer itself was good. It is dropped because its user has left, and the caller learns
    // that by accountChanged and not by loginRequired.
    EXPECT_EQ(apiErrorOf([&] { caller.get(); }), APIError::accountChanged());
    EXPECT_FALSE(restarted->currentUser());
    EXPECT_EQ(store->writes(), writes);
    EXPECT_FALSE(make()->loadSession());
}

TEST_F(IdentityOverHttp, SignOutDuringTheRefreshsStoreWriteStillDeletesTheRecord) {
    signedInAccount("gus@example.com");
    auto restarted = restart();
    // Armed only now, after the sign-in has saved its record, so the write that gets held is the
    // refresh's.
    store->holdNextWrite();
    auto caller = tokenLater(restarted);
    ASSERT_TRUE(store->waitForHeldWrite());

    std::atomic<pid_t> signOutThread{0};
    auto signOut = std::async(std::launch::async, [&] {
        // The kernel's thread id, stored before the call so that the test can see where this
        // thread sleeps; 0 means it has not started yet.
        signOutThread = ::gettid();
        return restarted->clearSession();
    });
    // Waits for either outcome: the sign-out is blocked behind the held write, or it has already
    // returned. Accepting both keeps a wrong order from running into the time limit, and the check
    // of removes() then tells them apart.
    ASSERT_TRUE(eventually([&] {
        return signOut.wait_for(0s) == std::future_status::ready ||
               (signOutThread != 0 && blockedInFutex(signOutThread));
    }));
    EXPECT_EQ(store->removes(), 0) << "the record was deleted under the refresh's write";
    // Frees the write; the sign-out can then delete the record that was just written.
    store->releaseWrite();
    EXPECT_TRUE(signOut.get());
    // Must not throw: here the refresh had its answer before the sign-out came, so its caller
    // still gets the token.
    caller.get();

    // The signed-out user is not signed in again at the next start.
    EXPECT_FALSE(store->text("session"));
    EXPECT_FALSE(make()->loadSession());
}

TEST_F(IdentityOverHttp, GoogleSignInWithATestToken) {
    // Makes the callback a Google sign-in expects: whatever the stop token says, it answers a test
    // token with the given claims.
    auto google = [](json claims) {
        return [claims](std::stop_token) { return testToken(claims); };
    };
    const SignedInUser first = service->signInWithGoogle(
        google({{"sub", "g-1"}, {"email", "Hal@Example.com"}, {"email_verified", true}}), {});
    EXPECT_EQ(first.email, "hal@example.com");
    service->clearSession();
    // This token carries no address, yet it leads to the same uid, so the account is found by
    // "sub" and not by e-mail.
    EXPECT_EQ(service->signInWithGoogle(google({{"sub", "g-1"}, {"email_verified", true}}), {}).uid,
              first.uid);

    // The token leaves out email_verified, and a missing claim counts as not verified.
    EXPECT_EQ(
        authErrorOf([&] {
            service->signInWithGoogle(google({{"sub", "g-2"}, {"email", "ivy@example.com"}}), {});
        }).code,
        "email_not_verified");
    // An address that already has a password account asks for that method first.
    service->signUp("jo@example.com", kPassword, {});
    EXPECT_EQ(
        authErrorOf([&] {
            service->signInWithGoogle(
                google({{"sub", "g-3"}, {"email", "jo@example.com"}, {"email_verified", true}}),
                {});
        }).code,
        "account_exists_other_method");
    standin().setStateDocument("identity", {{"disabledProviders", {"google.com"}}});
    EXPECT_EQ(
        authErrorOf([&] {
            service->signInWithGoogle(google({{"sub", "g-1"}}), {});
        }),
        AuthError("OPERATION_NOT_ALLOWED", l10n::text("auth.provider_disabled", l10n::kKitTable)));
}

TEST_F(IdentityOverHttp, AppleSignInChecksTheNonce) {
    const AppleNonce nonce = AppleNonce::random();
    // The blank and the newline around the token must be gone after identityToken(), or the
    // sign-in below could not succeed.
    const std::string token = AppleSignIn::identityToken(bytesOf(
        " " +
        testToken(
            {{"sub", "apple-1"}, {"email", "x@privaterelay.example"}, {"nonce", nonce.sha256}}) +
        "\n"));
    // The token carries the hash and the call gets the raw value, so the two match only if hashing
    // raw gives nonce.sha256.
    EXPECT_EQ(service->signInWithApple(token, nonce.raw, {}).email, "x@privaterelay.example");
    service->clearSession();
    // The token is the one that just worked; only the raw nonce differs, so the refusal can come
    // from nothing else.
    EXPECT_EQ(
        authErrorOf([&] { service->signInWithApple(token, AppleNonce::random().raw, {}); }).code,
        "MISSING_OR_INVALID_NONCE");
}

TEST_F(IdentityOverHttp, BrowserSignInWithARefreshToken) {
    // An unconfirmed account: the browser's sign-in does not ask for a verified address.
    const json created = service->post(
        "signUp",
        json{{"email", "kim@example.com"}, {"password", kPassword}, {"returnSecureToken", true}},
        {});
    const std::string refreshToken = created["refreshToken"].get<std::string>();
    auto browser = [refreshToken](std::stop_token) { return refreshToken; };
    const SignedInUser user = service->signInWithRefreshToken(browser, {});
    EXPECT_EQ(user, (SignedInUser{created["localId"].get<std::string>(), "kim@example.com"}));
    // The saved token is the very one the browser delivered: signing in with it did not exchange
    // it for another.
    EXPECT_EQ(storedRefreshToken(), refreshToken);

    auto stale = [](std::stop_token) { return std::string("no such token"); };
    // In a running session an unknown refresh token means login_required; during a browser sign-in
    // it is reported as a failure of that sign-in.
    EXPECT_EQ(authErrorOf([&] { service->signInWithRefreshToken(stale, {}); }).code,
              "browser_failed");
}

TEST_F(IdentityOverHttp, ConfigurationComesFromTheService) {
    standin().setStateDocument("identity",
                               {{"apiKey", "key with/odd+chars"}, {"projectId", "p-1"}});
    const AccountConfig config = service->accountConfig({});
    EXPECT_EQ(config.apiKey, "key with/odd+chars");
    EXPECT_EQ(config.projectId, "p-1");
    // Signing up serves only to send a request that carries the key.
    service->signUp("lee@example.com", kPassword, {});
    const auto sent = standin().requests("/identitytoolkit/v1/accounts:signUp");
    ASSERT_EQ(sent.size(), 1u);
    // The space becomes %20, the slash %2F and the plus %2B. A bare plus would be read as a space
    // by a server that decodes form style, and the key would no longer match.
    EXPECT_EQ(sent[0].query, "key=key%20with%2Fodd%2Bchars");
}

// With the most talkative level, the failures the identity client swallows leave a line each,
// and nothing the user typed or the service issued reaches the log.
TEST_F(IdentityOverHttp, DebugLogNamesSwallowedFailuresAndNoSecrets) {
    // Set before the capture starts, so every debug line of the calls below is collected.
    log::setLevel(LogLevel::Debug);
    testing::internal::CaptureStderr();

    const std::string email = "quiet.one@example.com";
    const SignedInUser user = signedInAccount(email);
    const std::string firstToken = service->validIDToken(false, {});
    const std::string firstRefresh = storedRefreshToken();

    // A refresh whose save fails keeps the new token in memory only.
    store->failWrites = true;
    // Forced, because the current token is still fresh and would be returned without a request.
    // The call succeeds although the save fails.
    const std::string refreshed = service->validIDToken(true, {});
    store->failWrites = false;

    // A refresh the identity service refuses ends the session; removing it then fails too.
    standin().script({{"path", kRefreshPath},
                      {"status", 400},
                      {"json", {{"error", {{"message", "TOKEN_EXPIRED"}}}}}});
    store->failRemoves = true;
    EXPECT_EQ(apiErrorOf([&] { service->validIDToken(true, {}); }).code, "login_required");
    store->failRemoves = false;

    const std::string output = testing::internal::GetCapturedStderr();
    // The level outlives this test, so it is put back before the checks, where a failure could not
    // skip it.
    log::setLevel(LogLevel::Warn);

    EXPECT_THAT(output, testing::HasSubstr("token refresh: saving the session failed"));
    EXPECT_THAT(output,
                testing::HasSubstr(
                    "token refresh: the identity service ended the session (TOKEN_EXPIRED)"));
    EXPECT_THAT(output, testing::HasSubstr("sign-out: removing the saved session failed"));
    // The last entry is the token that was never saved, which could reach the log only from
    // memory.
    for (const std::string& secret :
         {std::string(kPassword), email, firstToken, firstRefresh, refreshed}) {
        EXPECT_THAT(output, testing::Not(testing::HasSubstr(secret))) << "leaked: " << secret;
    }
    EXPECT_FALSE(user.uid.empty());
}

}  // namespace
}  // namespace dovra::test
