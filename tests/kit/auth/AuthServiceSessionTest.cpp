// The session record, the state key and the shared token refresh of the identity client.

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/APIError.hpp"
#include "tests/kit/auth/AuthServiceFixture.hpp"
#include "tests/kit/concurrency/Eventually.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Its claims differ from those in signInAnswer, so a match with this token shows that it came from
// a refresh.
const std::string kFreshToken = testToken({{"sub", "u1"}, {"n", 2}});

// The key joins the uid, or "signed-out", with a counter that grows at a sign-in, a load or a
// clear. Here it runs u1:1 after the sign-in, then signed-out:2 and signed-out:3 after the two
// clears.
TEST_F(AuthServiceTest, StateKeyFollowsEverySignInLoadAndClear) {
    int changes = 0;
    service->setOnChange([&] { ++changes; });
    EXPECT_EQ(service->stateKey(), "signed-out:0");
    signInAs("u1");
    EXPECT_EQ(service->stateKey(), "u1:1");

    // A key from an earlier state is refused, and neither the session nor the callback is touched.
    // This lets a caller clear just the session it has seen, not one that replaced it meanwhile.
    EXPECT_FALSE(service->clearSession(std::string("u1:0")));
    EXPECT_EQ(service->currentUser()->uid, "u1");
    EXPECT_EQ(changes, 1);

    EXPECT_TRUE(service->clearSession(std::string("u1:1")));
    EXPECT_EQ(service->stateKey(), "signed-out:2");
    EXPECT_FALSE(store->text("session"));
    EXPECT_EQ(changes, 2);
    // Without a key it always clears, signed in or not.
    EXPECT_TRUE(service->clearSession());
    EXPECT_EQ(service->stateKey(), "signed-out:3");
    EXPECT_EQ(changes, 3);

    // A failing delete in the store does not keep the user signed in: the session in memory is
    // dropped and the call still reports success.
    store->failRemoves = true;
    signInAs("u1");
    EXPECT_TRUE(service->clearSession());
    EXPECT_FALSE(service->currentUser());
}

TEST_F(AuthServiceTest, LoadedRecordHasNoTokenAndReplacesTheSessionQuietly) {
    int changes = 0;
    signInAs("u0");
    service->setOnChange([&] { ++changes; });
    // An empty email and unknown extra fields are accepted. The email must be present as text, as
    // the next test shows.
    store->put("session", R"({"uid":"u1","email":"","refreshToken":"r1","extra":[1]})");

    EXPECT_EQ(service->loadSession(), (SignedInUser{"u1", ""}));
    const auto session = service->currentSession();
    EXPECT_EQ(session->refreshToken, "r1");
    EXPECT_EQ(session->idToken, "");
    // An expiry in the past marks the missing id token as stale, so the next validIDToken call
    // goes to a refresh.
    EXPECT_LT(session->expiresAt, clock->date());
    // The sign-in of u0 took the counter to 1 and the load to 2, although a load does not run the
    // change callback.
    EXPECT_EQ(service->stateKey(), "u1:2");
    EXPECT_EQ(changes, 0);
}

TEST_F(AuthServiceTest, UnusableRecordsLoadAsNoSessionAndStayInTheStore) {
    auto mirror = std::make_shared<TestSecretStore>();
    service = make(mirror);
    // The first five records lack one field or hold it with the wrong type, the sixth is an array
    // instead of an object, and the last does not parse.
    const std::string records[] = {
        R"({"uid":"u1","refreshToken":"r"})",
        R"({"email":"e","refreshToken":"r"})",
        R"({"uid":"u1","email":"e"})",
        R"({"uid":"u1","email":null,"refreshToken":"r"})",
        R"({"uid":1,"email":"e","refreshToken":"r"})",
        R"(["u1","e","r"])",
        "not json",
    };
    for (const auto& record : records) {
        store->put("session", record);
        // The mirror is filled again for each record, to show that an unusable record removes the
        // mirrored copy while the one in the main store stays.
        mirror->put("session", "old copy");
        EXPECT_FALSE(service->loadSession()) << record;
        EXPECT_EQ(store->text("session"), record);
        EXPECT_FALSE(mirror->text("session")) << record;
    }
    // Seven failed loads have not moved the counter, so a load counts as a new state only when it
    // yields a session.
    EXPECT_EQ(service->stateKey(), "signed-out:0");

    // A store that cannot be read changes nothing at all.
    store->put("session", R"({"uid":"u1","email":"e","refreshToken":"r"})");
    mirror->put("session", "old copy");
    // A failed read says nothing about whether a record exists, so the mirror keeps its copy,
    // unlike after an unusable record.
    store->failReads = true;
    EXPECT_FALSE(service->loadSession());
    EXPECT_EQ(mirror->text("session"), "old copy");

    store->failReads = false;
    EXPECT_TRUE(service->loadSession());
    // The mirror still held "old copy" before this load, so a successful load also writes the
    // record there.
    EXPECT_EQ(mirror->text("session"), store->text("session"));
}

TEST_F(AuthServiceTest, NoSessionMeansLoginRequiredWithoutARequest) {
    EXPECT_EQ(apiErrorOf([&] { service->validIDToken(false, {}); }), APIError::loginRequired());
    EXPECT_EQ(apiErrorOf([&] { service->validIDToken(true, {}); }), APIError::loginRequired());
    // The list covers all routes, so even a forced call fails before anything is sent.
    EXPECT_TRUE(transport->requests().empty());
}

TEST_F(AuthServiceTest, FirstTokenAfterALoadComesFromARefresh) {
    restoreAs("u1", "refresh-1");
    int changes = 0;
    service->setOnChange([&] { ++changes; });
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken, "refresh-2")));
    // Taken after restoreAs, so the difference checked below is the one write that stores the new
    // refresh token.
    const int writesBefore = store->writes();

    EXPECT_EQ(service->validIDToken(false, {}), kFreshToken);
    const auto sent = transport->requests(kTokenPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://token.test/v1/token?key=key-1");
    EXPECT_EQ(stringOf(sent[0].body), "grant_type=refresh_token&refresh_token=refresh-1");
    EXPECT_EQ(sent[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent[0].timeout, 20);

    EXPECT_EQ(service->currentSession()->refreshToken, "refresh-2");
    EXPECT_EQ(json::parse(*store->text("session"))["refreshToken"], "refresh-2");
    EXPECT_EQ(store->writes(), writesBefore + 1);
    // A refresh for the same user is not a new state: the counter stays and no change is
    // announced, although the refresh token was replaced both in memory and in the store.
    EXPECT_EQ(service->stateKey(), "u1:1");
    EXPECT_EQ(changes, 0);
}

TEST_F(AuthServiceTest, TokenIsReusedUntilTwoMinutesBeforeItsExpiry) {
    signInAs("u1");  // expires in 3600 s
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    const std::string first = service->currentSession()->idToken;

    // After 3479 of 3600 seconds 121 are left and the token is reused. One second later exactly
    // 120 are left and it is refreshed, so the limit itself already counts as too late.
    clock->advance(std::chrono::seconds(3600 - 121));
    EXPECT_EQ(service->validIDToken(false, {}), first);
    EXPECT_TRUE(transport->requests(kTokenPath).empty());

    clock->advance(1s);  // 120 s left
    EXPECT_EQ(service->validIDToken(false, {}), kFreshToken);
    EXPECT_EQ(transport->requests(kTokenPath).size(), 1u);
    // A forced call refreshes a fresh token too.
    EXPECT_EQ(service->validIDToken(true, {}), kFreshToken);
    EXPECT_EQ(transport->requests(kTokenPath).size(), 2u);
}

TEST_F(AuthServiceTest, RefreshAnswerFieldsUpdateTheSession) {
    struct Case {
        const char* name;
        json answer;
        std::string refreshToken;
        double lifetime;
    };
    // A missing or non-text refresh token keeps the old one, and a missing lifetime counts as 3600
    // seconds. The lifetime may be text or a number.
    const Case cases[] = {
        {"no refresh token",
         {{"id_token", kFreshToken}, {"user_id", "u1"}, {"expires_in", "3600"}},
         "refresh-1",
         3600},
        {"refresh token not text",
         {{"id_token", kFreshToken}, {"user_id", "u1"}, {"refresh_token", 5}},
         "refresh-1",
         3600},
        {"no lifetime",
         {{"id_token", kFreshToken}, {"user_id", "u1"}, {"refresh_token", "r9"}},
         "r9",
         3600},
        {"number lifetime",
         {{"id_token", kFreshToken}, {"user_id", "u1"}, {"expires_in", 300}},
         "refresh-1",
         300},
    };
    for (const auto& c : cases) {
        service = make();
        restoreAs("u1", "refresh-1");
        transport->answer(kTokenPath, jsonAnswer(200, c.answer));
        EXPECT_EQ(service->validIDToken(false, {}), kFreshToken) << c.name;
        const auto session = service->currentSession();
        EXPECT_EQ(session->refreshToken, c.refreshToken) << c.name;
        // An exact comparison of doubles works here because the fake clock stands still between
        // the refresh and this line.
        EXPECT_EQ(session->expiresAt.secondsSince2001, clock->date().secondsSince2001 + c.lifetime)
            << c.name;
    }
}

TEST_F(AuthServiceTest, AnswerForAnotherUserOrWithoutTokenChangesNothing) {
    // The uid is another user's, missing or a number in the first three answers, and the last has
    // no id token. The r9 in that one must not be stored either, so an answer is taken as a whole
    // or not at all.
    const json answers[] = {
        refreshAnswer("u2", kFreshToken),
        {{"id_token", kFreshToken}},
        {{"id_token", kFreshToken}, {"user_id", 1}},
        {{"user_id", "u1"}, {"refresh_token", "r9"}},
    };
    for (const auto& answer : answers) {
        service = make();
        restoreAs("u1");
        const auto before = service->currentSession();
        const int writes = store->writes();
        transport->answer(kTokenPath, jsonAnswer(200, answer));
        EXPECT_EQ(apiErrorOf([&] { service->validIDToken(false, {}); }), APIError::accountChanged())
            << answer.dump();
        EXPECT_EQ(service->currentSession(), before);
        EXPECT_EQ(store->writes(), writes);
    }
}

TEST_F(AuthServiceTest, SessionEndingCodesDeleteTheRecord) {
    const char* codes[] = {"TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
                           "INVALID_REFRESH_TOKEN", "PROJECT_NUMBER_MISMATCH"};
    for (const char* code : codes) {
        service = make();
        restoreAs("u1");
        int changes = 0;
        service->setOnChange([&] { ++changes; });
        // The code is followed by an explanation, so the service has to match the part before the
        // colon, not the whole message.
        transport->answer(kTokenPath, identityError(std::string(code) + " : explanation"));
        EXPECT_EQ(apiErrorOf([&] { service->validIDToken(false, {}); }), APIError::loginRequired())
            << code;
        EXPECT_FALSE(service->currentUser()) << code;
        EXPECT_FALSE(store->text("session")) << code;
        EXPECT_EQ(changes, 1) << code;
    }
    // Fixes the size of the service's set, so a code added there without a case in this test fails
    // here.
    EXPECT_EQ(AuthService::sessionEndingCodes().size(), 5u);
}

TEST_F(AuthServiceTest, OtherRefreshFailuresKeepTheSessionForTheNextTry) {
    const APIError failed = APIError::local("token_refresh_failed");
    // The lower-case "token_expired" shows that codes are matched with case. An unknown code, a
    // bare server error and a body that is not JSON are all treated as temporary.
    const HTTPResponse answers[] = {
        identityError("INVALID_GRANT_TYPE"),
        identityError("token_expired"),
        identityError("PERMISSION_DENIED : key restricted", 403),
        jsonAnswer(500, json::object()),
        HTTPResponse{502, bytesOf("<html>"), {}},
    };
    restoreAs("u1");
    const auto before = service->currentSession();
    // One service takes all the failures in turn. A failed refresh is not remembered, so the next
    // call sends a new request and meets the next answer.
    for (std::size_t i = 0; i < std::size(answers); ++i) {
        transport->answer(kTokenPath, answers[i]);
        EXPECT_EQ(apiErrorOf([&] { service->validIDToken(false, {}); }), failed) << i;
        EXPECT_EQ(service->currentSession(), before) << i;
    }
    transport->failWith(kTokenPath, std::make_exception_ptr(APIError::local("network")));
    EXPECT_EQ(apiErrorOf([&] { service->validIDToken(false, {}); }), failed);

    // Without the configuration there is no refresh either.
    auto fresh = make();
    // A new service has to fetch account/config before its first refresh, and a failure there is
    // reported with the same token_refresh_failed.
    ASSERT_TRUE(fresh->loadSession());
    transport->answer("account/config", jsonAnswer(500, json::object()));
    EXPECT_EQ(apiErrorOf([&] { fresh->validIDToken(false, {}); }), failed);

    // The failed configuration fetch is not remembered either: the same service asks again and
    // then refreshes normally.
    transport->answer("account/config", jsonAnswer(200, {{"apiKey", "k"}, {"projectId", "p"}}));
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    EXPECT_EQ(fresh->validIDToken(false, {}), kFreshToken);
}

TEST_F(AuthServiceTest, FailedStoreWriteAfterARefreshKeepsTheTokenInMemory) {
    restoreAs("u1");
    store->failWrites = true;
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken, "refresh-2")));
    EXPECT_EQ(service->validIDToken(false, {}), kFreshToken);
    // The second call is served from memory, which is why one request is counted. The store still
    // holds refresh-1, so a later load would start from that older token.
    EXPECT_EQ(service->validIDToken(false, {}), kFreshToken);
    EXPECT_EQ(transport->requests(kTokenPath).size(), 1u);
    EXPECT_EQ(json::parse(*store->text("session"))["refreshToken"], "refresh-1");
}

// Runs validIDToken on its own thread.
std::future<std::string> tokenLater(const std::shared_ptr<AuthService>& service, bool force = false,
                                    std::stop_token stop = {}) {
    // The task holds its own reference to the service, which lasts as long as the future's shared
    // state. A test that wants to destroy the service has to let go of the future first.
    return std::async(std::launch::async,
                      [service, force, stop] { return service->validIDToken(force, stop); });
}

TEST_F(AuthServiceTest, ConcurrentCallersShareOneRefresh) {
    restoreAs("u1");
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    transport->hold(kTokenPath);

    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 9; ++i) callers.push_back(tokenLater(service));
    // Once one request is held, the refresh is known to be under way, so the forced call joins it
    // instead of starting its own.
    ASSERT_TRUE(transport->waitForHeld(1));
    callers.push_back(tokenLater(service, true));  // forced, joins too
    // All ten must be waiting before the release. A forced call that arrived after the refresh had
    // ended would send a second request and break the count below.
    ASSERT_TRUE(eventually([&] { return service->refreshWaiters() == 10; }));
    transport->release();

    for (auto& caller : callers) EXPECT_EQ(caller.get(), kFreshToken);
    EXPECT_EQ(transport->requests(kTokenPath).size(), 1u);
}

TEST_F(AuthServiceTest, SignOutDuringARefreshWritesNothing) {
    restoreAs("u1");
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    transport->hold(kTokenPath);
    auto caller = tokenLater(service);
    ASSERT_TRUE(transport->waitForHeld(1));

    EXPECT_TRUE(service->clearSession());
    // Counted after the sign-out and before the release, so a write made for the late answer would
    // show up.
    const int writes = store->writes();
    transport->release();
    EXPECT_EQ(apiErrorOf([&] { caller.get(); }), APIError::accountChanged());
    EXPECT_FALSE(service->currentUser());
    EXPECT_FALSE(store->text("session"));
    EXPECT_EQ(store->writes(), writes);
}

// TOKEN_EXPIRED normally ends the session and deletes the record. Here it answers the refresh
// token of u1 after u2 has signed in, so it must affect neither the new session nor its record.
TEST_F(AuthServiceTest, SessionEndingAnswerAfterAChangeClearsNothing) {
    restoreAs("u1");
    transport->answer(kTokenPath, identityError("TOKEN_EXPIRED"));
    transport->hold(kTokenPath);
    auto caller = tokenLater(service);
    ASSERT_TRUE(transport->waitForHeld(1));

    signInAs("u2");
    transport->release();
    EXPECT_EQ(apiErrorOf([&] { caller.get(); }), APIError::accountChanged());
    EXPECT_EQ(service->currentUser()->uid, "u2");
    EXPECT_EQ(json::parse(*store->text("session"))["uid"], "u2");
}

TEST_F(AuthServiceTest, CallerNeverTakesTheOutcomeOfARefreshForAnEarlierState) {
    restoreAs("u1");
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    transport->hold(kTokenPath);
    auto early = tokenLater(service);
    ASSERT_TRUE(transport->waitForHeld(1));

    // Loading again makes a new state while the first refresh is still out.
    ASSERT_TRUE(service->loadSession());
    auto late = tokenLater(service);
    // The late caller waits while the old refresh is out, so two requests never run side by side.
    // It then ignores that outcome and starts its own refresh, which makes two requests in total.
    ASSERT_TRUE(eventually([&] { return service->refreshWaiters() == 2; }));
    transport->release();

    EXPECT_EQ(apiErrorOf([&] { early.get(); }), APIError::accountChanged());
    EXPECT_EQ(late.get(), kFreshToken);
    EXPECT_EQ(transport->requests(kTokenPath).size(), 2u);
}

TEST_F(AuthServiceTest, CancelledCallerLeavesNoDeadRefreshBehind) {
    restoreAs("u1");
    std::atomic<bool> answered{false};
    transport->on(kTokenPath, [&](const HTTPRequest&) {
        // The flag tells the test that the abandoned request has received its 500. Registering the
        // good answer before that could let the first refresh succeed, and the test would prove
        // nothing.
        answered = true;
        return jsonAnswer(500, json::object());
    });
    transport->hold(kTokenPath);
    std::stop_source stop;
    auto gaveUp = tokenLater(service, false, stop.get_token());
    ASSERT_TRUE(transport->waitForHeld(1));
    stop.request_stop();
    // The request is still held here, so a cancelled caller returns at once instead of waiting for
    // the network.
    EXPECT_THROW(gaveUp.get(), CancellationError);

    // The refresh runs on without its starter and fails; the next caller starts afresh.
    transport->release();
    ASSERT_TRUE(eventually([&] { return answered.load(); }));
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    std::string token;
    // The flag is set before the failed refresh has been cleared away, so a call made right now
    // may still join it. Such a call returns false and is tried again.
    ASSERT_TRUE(eventually([&] {
        try {
            token = service->validIDToken(false, {});
            return true;
        } catch (const APIError& error) {
            // Only the failed refresh, if this caller still met it on its way out.
            EXPECT_EQ(error, APIError::local("token_refresh_failed"));
            return false;
        }
    }));
    EXPECT_EQ(token, kFreshToken);
}

TEST_F(AuthServiceTest, SignOutWaitsForTheRefreshsStoreWriteThenDeletesTheRecord) {
    restoreAs("u1");
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken, "refresh-2")));
    // Stops the refresh inside its store write, after the answer has arrived, which is the moment
    // when a sign-out could slip in between.
    store->holdNextWrite();
    auto caller = tokenLater(service);
    ASSERT_TRUE(store->waitForHeldWrite());

    std::atomic<pid_t> signOutThread{0};
    auto signOut = std::async(std::launch::async, [&] {
        // The thread publishes its id first, so the test can ask the system whether that thread is
        // blocked.
        signOutThread = ::gettid();
        return service->clearSession();
    });
    // The sign-out must wait on the service's lock for the write to end, not delete the record
    // under it.
    ASSERT_TRUE(eventually([&] {
        // Stopping on a finished sign-out as well lets the check of removes() below report the
        // wrong order, instead of the wait timing out.
        return signOut.wait_for(0s) == std::future_status::ready ||
               (signOutThread != 0 && blockedInFutex(signOutThread));
    }));
    EXPECT_EQ(store->removes(), 0);
    store->releaseWrite();

    EXPECT_TRUE(signOut.get());
    // The refresh finished before the sign-out took effect, so its caller still receives the
    // token.
    EXPECT_EQ(caller.get(), kFreshToken);
    EXPECT_FALSE(store->text("session"));
    // A new service over the same store looks for a leftover record. Had the delete run before the
    // held write, the write would have brought the session back.
    auto restarted = make();
    EXPECT_FALSE(restarted->loadSession());
}

TEST_F(AuthServiceTest, DroppingTheServiceStopsItsRefresh) {
    restoreAs("u1");
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken)));
    transport->hold(kTokenPath);
    {
        // The inner scope destroys the future, and with it the task's reference to the service.
        // Otherwise reset() below would not drop the last one and the weak pointer would not
        // expire.
        std::stop_source stop;
        auto gaveUp = tokenLater(service, false, stop.get_token());
        ASSERT_TRUE(transport->waitForHeld(1));
        stop.request_stop();
        EXPECT_THROW(gaveUp.get(), CancellationError);
    }

    const int writes = store->writes();
    std::weak_ptr<AuthService> weak = service;
    // Nothing calls release() in this test, so the request can end only through the stop that the
    // destructor sends.
    service.reset();  // returns once the held request has seen its stop
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(store->writes(), writes);
}

TEST_F(AuthServiceTest, RestoredCopyRefreshesIntoItsOwnMemoryOnly) {
    // No record, an unreadable record and a failing store all give a null pointer, so callers have
    // to check the result before use.
    EXPECT_EQ(AuthService::restoredCopy(store, kEndpoints, transport), nullptr);
    store->put("session", "garbage");
    EXPECT_EQ(AuthService::restoredCopy(store, kEndpoints, transport), nullptr);
    store->failReads = true;
    EXPECT_EQ(AuthService::restoredCopy(store, kEndpoints, transport), nullptr);
    store->failReads = false;

    store->put("session", R"({"uid":"u1","email":"e@x.io","refreshToken":"refresh-1"})");
    auto copy = AuthService::restoredCopy(store, kEndpoints, transport);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->currentUser(), (SignedInUser{"u1", "e@x.io"}));
    transport->answer(kTokenPath, jsonAnswer(200, refreshAnswer("u1", kFreshToken, "refresh-2")));
    EXPECT_EQ(copy->validIDToken(false, {}), kFreshToken);
    // The copy has received refresh-2, but the store keeps refresh-1 and sees no write. The new
    // refresh token is lost with the copy.
    EXPECT_EQ(json::parse(*store->text("session"))["refreshToken"], "refresh-1");
    EXPECT_EQ(store->writes(), 0);
}

}  // namespace
}  // namespace dovra::test
