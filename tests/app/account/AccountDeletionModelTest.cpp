// The account deletion's state over a real session signed in to the stand-in child, on the
// manual main queue: the confirmation, the busy guard, the service's refusals and a network
// fault as alerts, a sign-out landing inside the deletion, and the deletion itself.
#include "tests/app/model/AppModelFixture.hpp"

#include "account/AccountDeletionModel.hpp"

#include <memory>
#include <string>

namespace dovra::test {
namespace {

constexpr const char* kDeletePath = "/v1/account/delete";
constexpr const char* kRefreshPath = "/securetoken/v1/token";

// Runs each test signed in, with a deletion model whose two callbacks just count. prepared rises
// once per confirmed deletion and deletedCalls once the account is really deleted, so the pair
// tells how far a run got.
class AccountDeletionModelTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip raised in the base SetUp returns to this one without ending it, so it has to be
        // asked for. deletion then stays null, which TearDown allows for.
        if (IsSkipped()) return;
        startSignedIn();
        ASSERT_TRUE(account);
        uid = account->user().uid;
        deletion = AccountDeletionModel::create(
            session, mainQueue, [this] { ++prepared; }, [this] { ++deletedCalls; });
    }
    void TearDown() override {
        // Releases first: a request still held would keep the deletion from ending and the wait
        // below from succeeding. The model is dropped before the base fixture goes, as its
        // callbacks write to this fixture's counters.
        standin().release();
        if (deletion) until([&] { return !deletion->deleting(); });
        deletion.reset();
        AppModelFixture::TearDown();
    }

    // Press, confirm, and run until the deletion has ended.
    void deleteAndWait() {
        deletion->press();
        ASSERT_TRUE(deletion->confirming());
        deletion->confirm();
        EXPECT_TRUE(deletion->deleting());
        ASSERT_TRUE(until([&] { return !deletion->deleting(); }));
        // Runs whatever was still queued when deleting() turned false, so that the counters and
        // the failure are final when the test reads them.
        queue->runUntilIdle();
    }

    // Asks the service's side. It tells a deletion from a mere sign-out, since both leave the
    // session without an account.
    bool standinKnowsAccount() {
        return standin().stateDocument("identityAccounts").value().contains(uid);
    }

    std::string uid;
    std::shared_ptr<AccountDeletionModel> deletion;
    int prepared = 0;
    int deletedCalls = 0;
};

TEST_F(AccountDeletionModelTest, CancellingTheConfirmationChangesNothing) {
    deletion->press();
    EXPECT_TRUE(deletion->confirming());
    deletion->cancel();
    // Gives work posted by mistake the chance to run, so that the checks on the counter and the
    // requests mean something.
    queue->runUntilIdle();
    EXPECT_FALSE(deletion->confirming());
    EXPECT_FALSE(deletion->deleting());
    EXPECT_EQ(prepared, 0);
    EXPECT_TRUE(standin().requests(kDeletePath).empty());
    EXPECT_EQ(session->account().value(), account);
}

TEST_F(AccountDeletionModelTest, WhileBusyTheButtonTakesNoPress) {
    deletion->setBusy(true);
    EXPECT_TRUE(deletion->busy());
    EXPECT_FALSE(deletion->enabled());
    // Must have no effect while busy. The same call after setBusy(false) does open the
    // confirmation, so it is the guard that stops this one.
    deletion->press();
    EXPECT_FALSE(deletion->confirming());
    deletion->setBusy(false);
    EXPECT_TRUE(deletion->enabled());
    deletion->press();
    EXPECT_TRUE(deletion->confirming());
}

TEST_F(AccountDeletionModelTest, FailuresBecomeTheirAlertsAndSilentEnds) {
    struct Case {
        const char* name;
        nlohmann::json script;
        // Empty where the deletion ends without an alert.
        std::optional<AccountDeletionModel::Failure> failure;
    };
    using Failure = AccountDeletionModel::Failure;
    // The answer's status and error decide the alert: 403 with reauthentication_required gives
    // reauthenticate, 503 and a cut connection give other, and 401 with login_required gives none.
    const std::vector<Case> cases = {
        {"reauthentication",
         {{"path", kDeletePath},
          {"status", 403},
          {"json", {{"error", "reauthentication_required"}}}},
         Failure::reauthenticate},
        {"pending",
         {{"path", kDeletePath},
          {"status", 503},
          {"json", {{"error", "account_deletion_pending"}}}},
         Failure::other},
        // Cut before the answer, also when the transport tries once more on a new connection.
        {"network fault", {{"path", kDeletePath}, {"times", 0}, {"cut", true}}, Failure::other},
        {"login_required",
         {{"path", kDeletePath}, {"status", 401}, {"json", {{"error", "login_required"}}}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().script(c.script);
        // The cases share one model and prepared adds up over them: it is 0 before the first case
        // and 3 before the fourth, so each looks for one more.
        const int before = prepared;
        deleteAndWait();
        // Removes this case's script so that it can't answer for the next case on the same path.
        standin().clear(kDeletePath);
        EXPECT_EQ(prepared, before + 1);
        EXPECT_EQ(deletion->failure(), c.failure);
        if (c.failure) {
            EXPECT_STREQ(AccountDeletionModel::messageKey(*c.failure),
                         *c.failure == Failure::reauthenticate ? "account.delete.reauth"
                                                               : "account.delete.retry");
        }
        // Holds for the silent login_required end as well: the session keeps the same account
        // object and the service still knows it.
        EXPECT_EQ(deletedCalls, 0);
        EXPECT_EQ(session->account().value(), account);
        EXPECT_TRUE(standinKnowsAccount());
        // Also called in the last case, where there is no failure to dismiss and the call must
        // change nothing.
        deletion->dismissFailure();
        EXPECT_FALSE(deletion->failure());
    }
}

TEST_F(AccountDeletionModelTest, TheReauthenticationAlertSignsOut) {
    standin().script({{"path", kDeletePath},
                      {"status", 403},
                      {"json", {{"error", "reauthentication_required"}}}});
    deleteAndWait();
    ASSERT_EQ(deletion->failure(), AccountDeletionModel::Failure::reauthenticate);
    deletion->signOut();
    // The alert goes at once, while the session's sign-out takes turns of the queue, hence the
    // wait that follows.
    EXPECT_FALSE(deletion->failure());
    ASSERT_TRUE(until([&] { return session->account().value() == nullptr; }));
    EXPECT_FALSE(session->user().value());
    EXPECT_TRUE(standinKnowsAccount());
}

TEST_F(AccountDeletionModelTest, ASignOutDuringTheTokenRefreshEndsSilently) {
    // Holding the refresh opens a gap between the confirmation and the delete request, and the
    // sign-out lands in it. The tokens arrive when the account is already gone.
    standin().script({{"path", kRefreshPath},
                      {"hold", true},
                      {"json",
                       {{"id_token", "late-token"},
                        {"refresh_token", "late-refresh"},
                        {"user_id", uid},
                        {"expires_in", "3600"}}}});
    deletion->press();
    deletion->confirm();
    ASSERT_TRUE(until([&] { return standin().held(kRefreshPath) == 1; }));
    runFlow(session->signOut());
    standin().release(kRefreshPath);
    ASSERT_TRUE(until([&] { return !deletion->deleting(); }));
    queue->runUntilIdle();
    EXPECT_FALSE(deletion->failure());
    EXPECT_FALSE(deletion->confirming());
    EXPECT_EQ(deletedCalls, 0);
    // The late token must not be used: no delete request went out, so the account is still there
    // at the service.
    EXPECT_TRUE(standin().requests(kDeletePath).empty());
    EXPECT_TRUE(standinKnowsAccount());
}

TEST_F(AccountDeletionModelTest, ASecondConfirmWhileDeletingDoesNothing) {
    // The service's answer waits until the test has tried again.
    standin().script({{"path", kDeletePath}, {"hold", true}, {"then", "serve"}});
    deletion->press();
    deletion->confirm();
    // The token is refreshed first, on the pool, with turns of the main queue between.
    ASSERT_TRUE(until([&] { return standin().held(kDeletePath) == 1; }));
    EXPECT_FALSE(deletion->enabled());
    // Both steps are tried while the request is held. Had either one got through, prepared would
    // be 2 or a second request would show up below.
    deletion->press();
    EXPECT_FALSE(deletion->confirming());
    deletion->confirm();
    EXPECT_EQ(prepared, 1);
    standin().release(kDeletePath);
    ASSERT_TRUE(until([&] { return !deletion->deleting(); }));
    EXPECT_EQ(standin().requests(kDeletePath).size(), 1u);
    EXPECT_EQ(deletedCalls, 1);
}

TEST_F(AccountDeletionModelTest, ADeletionRemovesTheAccountEverywhereAndOutlivesItsButton) {
    // After the reset below the fixture no longer owns the model, so its later expiry shows that
    // the running deletion kept it alive and let go at the end.
    std::weak_ptr<AccountDeletionModel> weak = deletion;
    deletion->press();
    deletion->confirm();
    // The button goes with its window; the deletion runs on.
    deletion.reset();
    ASSERT_TRUE(until([&] { return session->account().value() == nullptr; }));
    ASSERT_TRUE(until([&] { return weak.expired(); }));
    // Read once the model has expired, when it can make no further callback.
    EXPECT_EQ(prepared, 1);
    EXPECT_EQ(deletedCalls, 1);
    EXPECT_FALSE(session->user().value());
    EXPECT_TRUE(account->isClosed());
    EXPECT_FALSE(standinKnowsAccount());
}

}  // namespace
}  // namespace dovra::test
