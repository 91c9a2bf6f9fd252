// The session over real HTTP against the stand-in: signing in and out, switching users,
// the tokens of replaced accounts, and deleting an account on the service and on disk.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/AccountLifetime.hpp"
#include "auth/AppleNonce.hpp"
#include "auth/AuthError.hpp"
#include "auth/AuthService.hpp"
#include "auth/BrowserSignIn.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "auth/GoogleOAuth.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/Date.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/AccountPaths.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "tests/auth/TestBrowser.hpp"
#include "tests/kit/auth/AuthTestDoubles.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "correct horse";
constexpr const char* kRefreshPath = "/securetoken/v1/token";
constexpr const char* kDeletePath = "/v1/account/delete";

const std::vector<std::uint8_t> kAudio = {0x00, 0x01, 0x02, 0x03};

// Turns the outcome of a call into its error code. A call that does not throw gives a text no code
// equals, so a comparison fails readably; an exception of another type passes through and fails
// the test.
template <typename Operation>
std::string apiCodeOf(Operation operation) {
    try {
        operation();
    } catch (const APIError& error) {
        return error.code;
    }
    return "(no APIError)";
}

class SessionOverHttp : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // Sign-ups arrive verified so a test can sign in at once.
        standin().setStateDocument("identity", json{{"verifyEmailOnSignUp", true}});
        transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        session = makeSession();
    }

    void TearDown() override {
        // Flows keep the session alive; let every one of them end before the queue goes.
        std::weak_ptr<DovraSession> last = session;
        // Drops only the test's share. The weak pointer taken before it then tells when the last
        // flow has let go of the session as well.
        session.reset();
        // EXPECT and not ASSERT, so that after a failure the rest is still taken down in order.
        EXPECT_TRUE(queue.runUntil([&] { return last.expired(); }, 60s));
        // Runs what the ending session may have left on the queue while the objects it refers to
        // still exist.
        queue.runUntilIdle();
        transport.reset();
        StandinTest::TearDown();
    }

    // Every session made in a test shares the secrets, defaults and folders, so a later one finds
    // what an earlier one saved, as after a restart.
    std::shared_ptr<DovraSession> makeSession() {
        DovraSession::Settings settings;
        settings.endpoints = standin().endpoints();
        settings.transport = transport;
        settings.secrets = secrets;
        settings.root = root.path();
        settings.defaults = defaults;
        settings.temporaryDirectory = temporary.path();
        settings.signInPage = BrowserSignIn::signInPage(baseUrl());
        settings.googleEndpoints = GoogleOAuth::endpoints(baseUrl());
        // Copied at this moment, so a test that wants Google sign-in has to set the member before
        // it makes the session.
        settings.googleClient = googleClient;
        return DovraSession::create(std::move(settings), sharedQueue, pool);
    }

    // Runs one flow of the session on the test's main queue to its end; its error is thrown.
    void run(Task<void> task) {
        // The task does not advance by itself: runUntil turns the queue until the flow is done,
        // for 60 seconds at most.
        auto flow = spawnMain(queue, std::move(task));
        // An ASSERT leaves only this function, so after a timeout the calling test goes on,
        // already marked as failed.
        ASSERT_TRUE(queue.runUntil([&] { return flow.isDone(); }, 60s));
        // Thrown on the test's own thread, which lets apiCodeOf and authCodeOf wrap a whole flow.
        if (std::exception_ptr error = flow.error()) std::rethrow_exception(error);
    }
    // Lets the change callbacks' syncs run out.
    void settle() {
        // The condition is never true, so the queue is turned for the full 300 ms. This gives an
        // unwanted second event time to show up.
        queue.runUntil([] { return false; }, 300ms);
    }

    // A stand-in account (verified) for `email`; does not sign in.
    void createUser(const std::string& email) { run(session->signUp(email, kPassword)); }
    void signIn(const std::string& email) { run(session->signIn(email, kPassword)); }

    // Null while no account is open. The pointer is returned by value, so a test that keeps it
    // holds the old account across a switch.
    std::shared_ptr<DovraAccount> account() const { return session->account().value(); }

    // Leaves history text, archived audio and a dictionary term in the open account.
    void addData(const std::string& text) {
        auto open = account();
        // Archiving is switched on before the entry is added, so that its audio is kept; the check
        // below relies on it.
        open->history().audio()->setEnabled(true);
        const HistoryEntry entry = open->history().add(
            text, "dictation", Date::fromSystem(std::chrono::system_clock::now()), std::nullopt,
            kAudio);
        ASSERT_TRUE(open->history().audio()->hasAudio(entry.id));
        // An empty result means the term was accepted.
        ASSERT_FALSE(open->dictionary().upsert(text, "").has_value());
    }

    fs::path temporaryAudio(const std::string& name) {
        const fs::path file = temporary.path() / name;
        ScratchFolder::write(file, "audio");
        return file;
    }

    // Empty by default, which is the state of a program with no Google client set up.
    std::optional<GoogleOAuthClient> googleClient;
    std::shared_ptr<ManualMainQueue> sharedQueue = std::make_shared<ManualMainQueue>();
    // Refers to the object of the member above it and must stay below it, as members are
    // initialized in the order they are declared.
    ManualMainQueue& queue = *sharedQueue;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::shared_ptr<URLSessionTransport> transport;
    std::shared_ptr<TestSecretStore> secrets = std::make_shared<TestSecretStore>();
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    ScratchFolder root;
    // Apart from the account root, so a test can tell temporary audio that was removed from files
    // that went with an account's folder.
    ScratchFolder temporary;
    // Declared last and therefore destroyed first, before the queue, the pool and the folders it
    // works with.
    std::shared_ptr<DovraSession> session;
};

TEST_F(SessionOverHttp, SwitchingUsersKeepsEachUsersDataApartAndDropsArchivedAudio) {
    createUser("a@example.com");
    createUser("b@example.com");

    signIn("a@example.com");
    // Held across the switches below, so its closing can be observed and its address cannot be
    // reused by a new account.
    auto first = account();
    ASSERT_TRUE(first);
    const std::string uidA = first->user().uid;
    EXPECT_EQ(first->directory(), AccountPaths::accountDirectory(uidA, root.path()));
    EXPECT_FALSE(fs::exists(first->directory())) << "opening an account writes nothing";
    addData("alpha");
    // A copy, because the entry's id is needed after this account has been closed and opened anew.
    const auto alphaEntries = first->history().entries();
    ASSERT_EQ(alphaEntries.size(), 1u);

    signIn("b@example.com");
    auto second = account();
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->isClosed());
    // The second user gets a folder of his own, and the empty lists below show that nothing of the
    // first one is carried over in memory either.
    EXPECT_NE(second->directory(), first->directory());
    EXPECT_TRUE(second->dictionary().terms().empty());
    EXPECT_TRUE(second->history().entries().empty());

    signIn("a@example.com");
    auto again = account();
    ASSERT_TRUE(again);
    EXPECT_NE(again, first) << "a closed account is never reopened";
    EXPECT_TRUE(second->isClosed());
    // The folder depends on the uid, so the same user returns to it although the account object is
    // a new one.
    EXPECT_EQ(again->directory(), first->directory());
    ASSERT_EQ(again->dictionary().terms().size(), 1u);
    EXPECT_EQ(again->dictionary().terms()[0].term, "alpha");
    ASSERT_EQ(again->history().entries().size(), 1u);
    EXPECT_EQ(again->history().entries()[0].text, "alpha");
    // The text survived both switches and the recording did not, though the entry still has its
    // id.
    EXPECT_FALSE(again->history().audio()->hasAudio(alphaEntries[0].id));
}

// Something that outlives its account (a window, an import, a sync observer) still holds
// the old dictionary and preferences when the same user signs in again.
TEST_F(SessionOverHttp, StoresHeldPastASwitchOfUsersCannotWriteOverTheNewAccount) {
    createUser("a@example.com");
    createUser("b@example.com");
    signIn("a@example.com");
    const std::shared_ptr<DovraAccount> first = account();
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->dictionary().upsert("alpha", "").has_value());

    signIn("b@example.com");
    signIn("a@example.com");
    const std::shared_ptr<DovraAccount> again = account();
    ASSERT_TRUE(again);
    ASSERT_NE(again, first);
    // Written through the new account, so it is what a late write from the old one would
    // overwrite.
    ASSERT_FALSE(again->dictionary().upsert("beta", "").has_value());
    VoicePreferences chosen;
    chosen.style = "business";
    again->preferences().save(chosen);

    // The old dictionary knows only "alpha". Were it allowed to save, the stored list would lose
    // "beta", which is what the last part of this test looks for.
    EXPECT_EQ(apiCodeOf([&] { first->dictionary().upsert("gamma", ""); }), "account_changed");
    EXPECT_EQ(apiCodeOf([&] { first->dictionary().remove(first->dictionary().terms()[0].id); }),
              "account_changed");
    // Default preferences would undo the "business" style just chosen, so this write has to be
    // refused too.
    EXPECT_EQ(apiCodeOf([&] { first->preferences().save(VoicePreferences{}); }), "account_changed");
    EXPECT_EQ(first->dictionary().terms().size(), 1u) << "reading still works";
    settle();

    // Read afresh from disk by the account a further switch opens.
    signIn("b@example.com");
    signIn("a@example.com");
    std::vector<std::string> words;
    for (const DictionaryTerm& term : account()->dictionary().terms()) words.push_back(term.term);
    // The later term comes first, and "gamma" is absent: the refused write left no trace on disk.
    EXPECT_EQ(words, (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_EQ(account()->preferences().preferences().style, "business");
}

TEST_F(SessionOverHttp, ObserversSeeTheUserBeforeTheAccountAndEveryReplacedAccountCloses) {
    createUser("a@example.com");
    createUser("b@example.com");
    run(session->restore());

    // Both observers write to one list, so the order between the two values is visible and not
    // only the order within each.
    std::vector<std::string> events;
    std::vector<std::shared_ptr<DovraAccount>> opened;
    auto userWatch = session->user().subscribe([&](const std::optional<SignedInUser>& user) {
        events.push_back("user:" + (user ? user->email : std::string("-")));
    });
    auto accountWatch =
        session->account().subscribe([&](const std::shared_ptr<DovraAccount>& account) {
            // Reads the user from inside the account's callback. Were the account published first,
            // this would show the previous user.
            const auto& user = session->user().value();
            events.push_back("account:" + (account ? account->user().email : std::string("-")) +
                             " seen-user:" + (user ? user->email : std::string("-")));
            // Keeps each account alive past its replacement; otherwise there would be nothing left
            // to ask whether it was closed.
            if (account) opened.push_back(account);
        });
    // Throws away whatever subscribing itself has delivered, so the list starts with the first
    // sign-in.
    events.clear();

    signIn("a@example.com");
    settle();  // the identity client's change callback runs its own sync too
    signIn("b@example.com");
    settle();

    // Four events and no "account:-" among them: a switch goes straight from one account to the
    // next, with no step in between that shows nobody.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "user:a@example.com",
                          "account:a@example.com seen-user:a@example.com",
                          "user:b@example.com",
                          "account:b@example.com seen-user:b@example.com",
                      }));
    ASSERT_EQ(opened.size(), 2u) << "the direct sync and the callback's sync open one account";
    EXPECT_TRUE(opened[0]->isClosed());
    EXPECT_FALSE(opened[1]->isClosed());
}

TEST_F(SessionOverHttp, ClosingPostsOneNotificationWithTheClosedLifetime) {
    createUser("a@example.com");
    signIn("a@example.com");
    auto open = account();
    std::vector<const void*> closed;
    auto watch = NotificationCenter::defaultCenter().addObserver(
        AccountLifetime::didCloseNotification(),
        [&](const void* object) { closed.push_back(object); });

    // Signing out twice must post once, since the second call finds no account left to close.
    run(session->signOut());
    run(session->signOut());

    // Compares addresses only. `open` still holds the account, so its lifetime object stays valid
    // and its address unique.
    EXPECT_EQ(closed, (std::vector<const void*>{open->lifetime().get()}));
    EXPECT_FALSE(session->user().value());
    EXPECT_FALSE(account());
}

TEST_F(SessionOverHttp, ReplacedAccountsGetNoTokens) {
    createUser("a@example.com");
    createUser("b@example.com");
    signIn("a@example.com");
    auto first = account();
    // The provider is bound to one uid, and as long as that user is signed in it hands out a
    // token.
    std::string token = DovraSession::tokenProvider(session->auth(), first->user().uid)(false, {});
    EXPECT_FALSE(token.empty());

    signIn("b@example.com");
    // A token for b could be had at this moment. The request must fail and not go out in the name
    // of the wrong user.
    EXPECT_EQ(apiCodeOf([&] { (void)first->api()->getJSON("v1/health", "", 30, {}); }),
              "account_changed");
    auto second = account();
    run(session->signOut());
    EXPECT_EQ(apiCodeOf([&] { (void)second->api()->getJSON("v1/health", "", 30, {}); }),
              "account_changed")
        << "after a sign-out it is account_changed, not login_required";
}

TEST_F(SessionOverHttp, SigningInAgainAsTheSameUserKeepsTheOpenAccount) {
    createUser("a@example.com");
    signIn("a@example.com");
    auto first = account();
    // Blanks and tabs around the address are dropped, so this is the same user and the open
    // account is neither closed nor replaced.
    signIn(" \ta@example.com\t ");
    EXPECT_EQ(account(), first);
    EXPECT_FALSE(first->isClosed());
}

TEST_F(SessionOverHttp, AnEmailChangeReopensTheSameFolder) {
    createUser("a@example.com");
    signIn("a@example.com");
    auto first = account();
    // The identity client's record changes its e-mail, as a profile update would.
    auto changed = *session->auth()->currentSession();
    // Only the address changes. The uid stays, and the folder depends on that alone.
    changed.email = "renamed@example.com";
    session->auth()->saveSession(changed);
    // Loads the changed record back from the store, so the client's current user carries the new
    // address before the session is synced.
    session->auth()->loadSession();
    run(session->syncAccount());

    auto renamed = account();
    ASSERT_TRUE(renamed);
    // A changed address is enough to replace the account object, although its data stays where it
    // was.
    EXPECT_NE(renamed, first);
    EXPECT_TRUE(first->isClosed());
    EXPECT_EQ(renamed->directory(), first->directory());
    EXPECT_EQ(session->user().value()->email, "renamed@example.com");
}

TEST_F(SessionOverHttp, ATokenRefreshThatEndsTheSessionSignsOutWithoutTheProgramAsking) {
    createUser("a@example.com");
    run(session->restore());
    signIn("a@example.com");
    auto open = account();
    // The document is replaced as a whole, so verifyEmailOnSignUp is repeated here to keep it.
    standin().setStateDocument(
        "identity", json{{"verifyEmailOnSignUp", true}, {"refreshError", "USER_DISABLED"}});

    // Forced, because the token from the sign-in is still fresh and the service would not be
    // asked. Only the fact that an APIError comes matters here, not its code.
    EXPECT_NE(apiCodeOf([&] { (void)session->auth()->validIDToken(true, {}); }), "(no APIError)");
    // No flow is started: the test only turns the queue, and the client's own change notice has to
    // bring the account down.
    ASSERT_TRUE(queue.runUntil([&] { return !account(); }, 60s));
    EXPECT_TRUE(open->isClosed());
    EXPECT_FALSE(session->user().value());
}

TEST_F(SessionOverHttp, RestoreOpensTheSavedUsersAccount) {
    createUser("a@example.com");
    signIn("a@example.com");
    const std::string folder = account()->folder();
    // The first session must be gone completely before the next one is made, so that the two never
    // have the same folder open at once.
    std::weak_ptr<DovraSession> previous = session;
    session.reset();
    ASSERT_TRUE(queue.runUntil([&] { return previous.expired(); }, 60s));

    session = makeSession();
    // No password is given; the saved record alone brings back the user and the account.
    run(session->restore());
    ASSERT_TRUE(account());
    EXPECT_EQ(account()->folder(), folder);
    EXPECT_EQ(session->user().value()->email, "a@example.com");
}

TEST_F(SessionOverHttp, WithoutASealingKeyTheUserStaysSignedInWithNoAccountUntilOneIsHad) {
    createUser("a@example.com");
    secrets->failReads = true;  // neither the key nor anything else can be read
    signIn("a@example.com");
    // The sign-in counts as successful even though the account's storage cannot be opened, so user
    // and account are separate states.
    EXPECT_EQ(session->user().value()->email, "a@example.com");
    EXPECT_FALSE(account());

    secrets->failReads = false;
    // Nobody signs in again. The user is still there, and a plain sync is enough to open the
    // account.
    run(session->syncAccount());
    EXPECT_TRUE(account()) << "every sync tries again while no account is open";
}

// ---- Browser and Google sign-in

template <typename Operation>
std::string authCodeOf(Operation operation) {
    // Does for AuthError what apiCodeOf does for APIError; an error of the other type passes
    // through and fails the test.
    try {
        operation();
    } catch (const AuthError& error) {
        return error.code;
    }
    return "(no AuthError)";
}

TEST_F(SessionOverHttp, ABrowserSignInOpensTheAccountOfThePagesUser) {
    std::vector<std::string> openedOnMain;
    auto open = [&](const std::string& url) {
        // Notes the thread for each call, so the expected list proves two things: the page was
        // opened on the main thread, and only once.
        openedOnMain.push_back(queue.isMainThread() ? "main" : "other");
        // The page is completed and posts back to the waiting receiver, as the browser would.
        postSignInCallback(completeSignInPage(standin().port(), url, "Page.User@example.com"));
        return true;
    };
    run(session->signInWithBrowser(BrowserSignIn::Provider::apple, open));

    EXPECT_EQ(openedOnMain, std::vector<std::string>{"main"});
    ASSERT_TRUE(account());
    EXPECT_EQ(session->user().value()->email, "page.user@example.com");
}

TEST_F(SessionOverHttp, ABrowserThatCannotOpenFailsAndLeavesTheUserSignedOut) {
    // Answering false means that no browser was opened. The flow has to end with an error at once,
    // as no callback would ever arrive.
    auto refuse = [](const std::string&) { return false; };
    EXPECT_EQ(authCodeOf([&] {
                  run(session->signInWithBrowser(BrowserSignIn::Provider::google, refuse));
              }),
              "browser_failed");
    EXPECT_FALSE(session->user().value());
    EXPECT_FALSE(account());
}

TEST_F(SessionOverHttp, GoogleSignInNeedsAClientAndThenSignsIn) {
    bool opened = false;
    // The assignment's own value is returned, so the lambda records the call and reports success
    // in one step.
    auto unused = [&](const std::string&) { return opened = true; };
    EXPECT_EQ(authCodeOf([&] { run(session->signInWithGoogle(unused)); }), "google_unavailable");
    EXPECT_FALSE(opened) << "nothing is opened without a client";

    const std::string clientID = "1234-test.apps.googleusercontent.com";
    standin().setStateDocument("googleClients", json{{clientID, "test secret"}});
    googleClient = GoogleOAuthClient{clientID, "test secret"};
    auto configured = makeSession();
    auto follow = [&](const std::string& url) {
        followGoogleAuthorization(url, "&login_hint=g.user%40example.com");
        return true;
    };
    run(configured->signInWithGoogle(follow));
    ASSERT_TRUE(configured->account().value());
    EXPECT_EQ(configured->user().value()->email, "g.user@example.com");
    // TearDown waits only for the fixture's own session, so this second one has to be run out
    // here.
    std::weak_ptr<DovraSession> last = configured;
    configured.reset();
    EXPECT_TRUE(queue.runUntil([&] { return last.expired(); }, 60s));
}

TEST_F(SessionOverHttp, AnAppleCredentialOpensItsUsersAccountAndABrokenOneChangesNothing) {
    const AppleNonce nonce = AppleNonce::random();
    const std::string token = testToken(
        {{"sub", "apple-7"}, {"email", "relay@privaterelay.example"}, {"nonce", nonce.sha256}});

    // Bytes that are no token and a missing credential end in the same code, and neither may leave
    // a user behind.
    EXPECT_EQ(authCodeOf([&] { run(session->signInWithApple(bytesOf("not a token"), nonce.raw)); }),
              "apple_failed");
    EXPECT_EQ(authCodeOf([&] { run(session->signInWithApple(std::nullopt, nonce.raw)); }),
              "apple_failed");
    EXPECT_FALSE(session->user().value());

    // The nonce is the one the two failed attempts used; they did not spoil it.
    run(session->signInWithApple(bytesOf(token), nonce.raw));
    ASSERT_TRUE(account());
    EXPECT_EQ(session->user().value()->email, "relay@privaterelay.example");
}

class AccountDeletion : public SessionOverHttp {
protected:
    fs::path settingsFolder() const { return account()->directory(); }
    // Per-account settings are named with the folder at the end, as in "voicePreferences." plus
    // the folder. The dot before it keeps a longer folder name with the same ending from matching.
    std::vector<std::string> keysEndingWith(const std::string& folder) const {
        std::vector<std::string> found;
        for (const std::string& key : defaults->keys()) {
            if (key.ends_with("." + folder)) found.push_back(key);
        }
        return found;
    }
    // Each of the three setters and the saved preferences leaves one key in the defaults, the four
    // that the deletion tests count. The values have to be stored, so that there is something to
    // erase.
    void touchSettings() {
        auto open = account();
        open->setAutoRecoveryEnabled(true);
        open->setAudioRetentionDays(90);
        open->setTextRetentionDays(365);
        auto preferences = open->preferences().preferences();
        preferences.style = "formal";
        open->preferences().save(preferences);
    }
};

TEST_F(AccountDeletion, RemovesTheFolderSettingsAndTemporaryAudioButKeepsTheKeyForOtherAccounts) {
    createUser("a@example.com");
    createUser("b@example.com");
    // The second user gets data first, so that sealed files of another account exist when the
    // first account is deleted.
    signIn("b@example.com");
    addData("bravo");
    const fs::path folderB = account()->directory();

    signIn("a@example.com");
    auto a = account();
    addData("alpha");
    touchSettings();
    // Copied now because it names the keys to look for after the account is gone.
    const std::string folderA = a->folder();
    ASSERT_EQ(keysEndingWith(folderA).size(), 4u);
    // Of the three files only this one has both the "dovra-" prefix and the ".m4a" ending.
    // "notes.m4a" lacks the first and "dovra-1234.wav" the second, so both must stay.
    const fs::path ours = temporaryAudio("dovra-1234.m4a");
    const fs::path other = temporaryAudio("notes.m4a");
    const fs::path stranger = temporaryAudio("dovra-1234.wav");

    run(session->deleteAccount());

    EXPECT_TRUE(a->isClosed());
    EXPECT_FALSE(fs::exists(a->directory()));
    EXPECT_TRUE(keysEndingWith(folderA).empty());
    EXPECT_FALSE(fs::exists(ours));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(stranger));
    EXPECT_TRUE(fs::exists(folderB));
    EXPECT_TRUE(secrets->read(DovraSession::storageKeyName).has_value())
        << "B's sealed files still need the key";
    EXPECT_FALSE(session->user().value());
    EXPECT_FALSE(account());
    // The account is gone at the identity service as well, and not only on this machine.
    EXPECT_FALSE(standin().stateDocument("identityAccounts").value().contains(a->user().uid));

    // The erased account's stores refuse writes and bring nothing back.
    EXPECT_EQ(apiCodeOf([&] { (void)a->dictionary().upsert("late", ""); }), "account_changed");
    EXPECT_EQ(apiCodeOf([&] { a->preferences().save(a->preferences().preferences()); }),
              "account_changed");
    EXPECT_FALSE(fs::exists(a->directory()));
    // The refused save must not have recreated the key, which would leave a setting of an erased
    // user behind.
    EXPECT_FALSE(defaults->value("voicePreferences." + folderA).has_value());

    // Deleting the last account on the machine lets the key go.
    signIn("b@example.com");
    // Now no sealed files of another account remain, which is the difference from the first
    // deletion: the storage key goes as well.
    run(session->deleteAccount());
    EXPECT_FALSE(fs::exists(folderB));
    EXPECT_FALSE(secrets->read(DovraSession::storageKeyName).has_value());
}

TEST_F(AccountDeletion, ARefusalOfTheServiceKeepsEverything) {
    createUser("a@example.com");
    signIn("a@example.com");
    auto a = account();
    addData("alpha");
    touchSettings();
    const fs::path audio = temporaryAudio("dovra-1.m4a");

    // One refusal is an ordinary answer that says "deleted" is false, the other an error status.
    // Both have to reach the caller as account_deletion_pending.
    const std::vector<json> refusals = {
        json{{"path", kDeletePath}, {"json", {{"deleted", false}}}},
        json{{"path", kDeletePath},
             {"status", 503},
             {"json", {{"error", "account_deletion_pending"}}}},
    };
    for (const json& refusal : refusals) {
        SCOPED_TRACE(refusal.dump());
        standin().script(refusal);
        EXPECT_EQ(apiCodeOf([&] { run(session->deleteAccount()); }), "account_deletion_pending");
        // The very same object is still open, so the account was not closed and reopened around
        // the failed attempt.
        EXPECT_EQ(account(), a);
        EXPECT_FALSE(a->isClosed());
        EXPECT_EQ(a->dictionary().terms().size(), 1u);
        EXPECT_EQ(keysEndingWith(a->folder()).size(), 4u);
        EXPECT_TRUE(fs::exists(audio));
        EXPECT_TRUE(secrets->read(DovraSession::storageKeyName).has_value());
    }
    EXPECT_TRUE(standin().stateDocument("identityAccounts").value().contains(a->user().uid));
}

TEST_F(AccountDeletion, ASignOutDuringTheTokenFetchStopsTheDeletion) {
    createUser("a@example.com");
    signIn("a@example.com");
    auto a = account();
    addData("alpha");

    // The forced refresh of the deletion waits at the stand-in while the user signs out; its
    // answer would otherwise be good.
    standin().script({{"path", kRefreshPath},
                      {"hold", true},
                      {"json",
                       {{"id_token", "late-token"},
                        {"refresh_token", "late-refresh"},
                        {"user_id", a->user().uid},
                        {"expires_in", "3600"}}}});
    // Spawned and not passed to run(), which would wait for the end of a flow that is meant to
    // hang.
    auto deletion = spawnMain(queue, session->deleteAccount());
    queue.runUntilIdle();  // the flow starts and waits for its token on the pool
    // Makes sure the sign-out falls into the token fetch and not before it.
    standin().waitForHeld(kRefreshPath, 1);
    // Turns the same queue while the deletion is still waiting, so the sign-out completes first.
    run(session->signOut());
    standin().release(kRefreshPath);
    ASSERT_TRUE(queue.runUntil([&] { return deletion.isDone(); }, 60s));

    std::string code = "(no error)";
    try {
        std::rethrow_exception(deletion.error());
    } catch (const APIError& error) {
        // An error of another type leaves `code` as it is, so the comparison below fails.
        code = error.code;
    } catch (...) {
    }
    EXPECT_EQ(code, "account_changed");
    // The flow has to notice the change between getting its token and sending the request; once
    // the request was out, the account could be lost.
    EXPECT_TRUE(standin().requests(kDeletePath).empty());
    // Signing out closes the account and leaves its files, so the user finds them at the next
    // sign-in.
    EXPECT_TRUE(fs::exists(a->directory() / "dictionary.sealed"));
}

TEST_F(AccountDeletion, NeedsAnOpenAccount) {
    // Nobody is signed in, so the flow ends with login_required.
    EXPECT_EQ(apiCodeOf([&] { run(session->deleteAccount()); }), "login_required");
}

}  // namespace
}  // namespace dovra::test
