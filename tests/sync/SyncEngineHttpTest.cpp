// One device's engine against the stand-in, with answers scripted where a case needs one.

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SignedInStandinTest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Runs a real account, with its stores and engine, against scripted service answers. Edits made
// through the stores queue operations in the outbox; syncNow() pushes them, pulls, sends what was
// queued meanwhile and ends with the audio pass. Most tests call start() first for an empty
// outbox, then script one answer and compare the outbox, the recorded revisions and the stores
// afterwards. Setup edits that must not be queued are made under withSuppression() or cleared from
// the outbox.
constexpr const char* kPush = "/v1/sync/push";
constexpr const char* kPull = "/v1/sync/pull";
constexpr const char* kStatus = "/v1/sync/status";

class SyncEngineHttpTest : public SignedInStandinTest {
protected:
    void SetUp() override {
        // The base class is set up first, because the account is built on its client.
        SignedInStandinTest::SetUp();
        account_ = std::make_unique<DovraAccount>(
            SignedInUser{"user-1", "u@example.com"}, api_,
            std::make_shared<SecureBox>(randomBytes(32)), scratch_ / "app",
            std::make_shared<InMemoryUserDefaults>(), Strings{}, clock_);
    }

    // Both accessors dereference what the account hands out, so they are usable only once SetUp
    // has built it.
    SyncEngine& engine() { return *account_->sync(); }
    SyncStore& store() { return *account_->syncStore(); }
    // On for every text scope with an empty outbox.
    void start() {
        // The history is not uploaded on enabling. Whatever enabling queued by itself is cleared
        // next, so a test sees only operations of its own.
        engine().enable({"dictionary", "memo", "pref"}, false);
        store().update([](SyncState& state) { state.outbox.clear(); });
    }
    std::vector<SyncOp> ops(const std::string& collection) {
        std::vector<SyncOp> list;
        for (const SyncOp& op : store().state().outbox) {
            if (op.collection == collection) list.push_back(op);
        }
        return list;
    }
    // Empty for no operation as well as for several, so a test that requires a value also proves
    // that exactly one was queued.
    std::optional<SyncOp> onlyOp() {
        const std::vector<SyncOp> outbox = store().state().outbox;
        if (outbox.size() != 1) return std::nullopt;
        return outbox[0];
    }
    // The next pull answers these items once.
    void scriptPull(const json& items) {
        // hasMore is false, so this one page completes the pull.
        standin().script(
            {{"path", kPull}, {"json", {{"items", items}, {"cursor", 50}, {"hasMore", false}}}});
    }
    static json memo(const std::string& id, std::int64_t rev, const std::string& text,
                     bool deleted = false) {
        json item{{"collection", "memo"}, {"id", id}, {"rev", rev}, {"deleted", deleted}};
        // A deleted item carries no payload, only its id and revision.
        if (!deleted)
            item["payload"] = {{"text", text}, {"createdAt", 1'700'000'000'000}, {"source", "win"}};
        return item;
    }
    // The store makes the id, so it is looked up by the term's spelling. An upsert without an
    // error returns nothing, and a missing term gives an empty id.
    std::string addTerm(const std::string& term, const std::string& aliases = "") {
        EXPECT_EQ(account_->dictionary().upsert(term, aliases), std::nullopt);
        for (const DictionaryTerm& entry : account_->dictionary().terms()) {
            if (entry.term == term) return entry.id;
        }
        return {};
    }

    // Members are destroyed in reverse order, so the account goes before the folder its stores
    // live in.
    ScratchFolder scratch_;
    // Older than every entry the tests make, so a conflict copy made "now" sorts last.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::unique_ptr<DovraAccount> account_;
};

TEST_F(SyncEngineHttpTest, PushResultTable) {
    // The opId is missing from the result because it exists only after the case has made its edit.
    // termKept is checked for dictionary cases alone.
    struct Case {
        const char* name;
        const char* collection;
        json result;  // without "opId"
        bool opKept;
        std::int64_t rev;  // recorded afterwards
        bool termKept = true;
        bool localOnly = false;
    };
    // An operation leaves the outbox once the service has settled it, even by refusing it for
    // good; "busy" and a status the engine does not know keep it for another run. The revision 9
    // beside the unknown status must not be recorded. A deletion elsewhere removes a term, but a
    // memo stays here and is marked local only.
    const std::vector<Case> cases = {
        {"applied with rev", "dictionary", {{"status", "applied"}, {"rev", 7}}, false, 7},
        {"duplicate without rev", "dictionary", {{"status", "duplicate"}}, false, 0},
        {"rejected busy", "dictionary", {{"status", "rejected"}, {"error", "sync_busy"}}, true, 0},
        {"unknown status", "dictionary", {{"status", "postponed"}, {"rev", 9}}, true, 0},
        {"rejected too large",
         "dictionary",
         {{"status", "rejected"}, {"error", "too_large"}},
         false,
         0},
        {"deleted term", "dictionary", {{"status", "deleted"}, {"rev", 4}}, false, 4, false},
        {"deleted memo", "memo", {{"status", "deleted"}, {"rev", 4}}, false, 4, true, true},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one account. An operation kept by the busy case would otherwise leave
        // two in the outbox, and onlyOp() would come back empty.
        store().update([](SyncState& state) {
            state.outbox.clear();
            state.revs.clear();
            state.localOnly.clear();
        });
        std::string id;
        if (std::string(c.collection) == "dictionary") {
            id = addTerm(std::string("Term ") + c.name);
        } else {
            id = account_->history().add(c.name, "dictation", Date{1000}).id;
        }
        const std::optional<SyncOp> op = onlyOp();
        ASSERT_TRUE(op);
        json result = c.result;
        // The engine matches results to operations by this id, so it is taken from the one just
        // queued.
        result["opId"] = op->opID;
        standin().script({{"path", kPush}, {"json", {{"results", {result}}}}});
        // A run with an unsettled operation throws. The lambda turns both endings into text so
        // that every case can be compared in the same way.
        const std::string outcome = [&] {
            try {
                engine().syncNow();
                return std::string("ok");
            } catch (const APIError& error) {
                return error.code;
            }
        }();
        // Drops what is left of the script, so the next case is not answered with this case's
        // operation id.
        standin().clear(kPush);
        // Both kept cases end with the same code, including the unknown status, which names no
        // error itself.
        EXPECT_EQ(outcome, c.opKept ? "sync_busy" : "ok");
        EXPECT_EQ(store().hasPendingOp(c.collection, id), c.opKept);
        EXPECT_EQ(store().rev(c.collection, id), c.rev);
        if (std::string(c.collection) == "dictionary") {
            EXPECT_EQ(account_->dictionary().termByID(id).has_value(), c.termKept);
        }
        // Compares the whole list, so a wrong id or an extra one fails too.
        EXPECT_EQ(store().state().localOnly == Strings{id}, c.localOnly);
    }
}

TEST_F(SyncEngineHttpTest, PulledItemRules) {
    start();
    // Made without queuing anything, so the run's first push sends nothing.
    std::string queuedTerm, deletedTerm, edited;
    // Suppression keeps these edits out of the outbox. Had they been queued, the first push would
    // have sent them before the pull under test.
    engine().withSuppression([&] {
        queuedTerm = addTerm("Queued");
        deletedTerm = addTerm("Doomed");
        edited = account_->history().add("first", "dictation", Date{1000}).id;
    });
    // A known revision is not applied again; revision 0 over nothing known is.
    store().recordRev("memo", "m-known", 5);
    // A pulled memo with the id of a recording belongs to its transcript and must not become a
    // history entry.
    const Recording recording = account_->recordings()->create(
        "Meeting", RecordingSource::recording, std::nullopt, RecordingState::ready);

    // One page covers every rule: a known and a zero revision, a change and a deletion meeting
    // local edits, a memo of a recording, and settings with values inside and outside what is
    // allowed.
    json items = json::array(
        {memo("m-known", 5, "same revision"),
         memo("m-zero", 0, "revision zero"),
         {{"collection", "dictionary"},
          {"id", queuedTerm},
          {"rev", 3},
          {"payload", {{"term", "Queued remote"}, {"aliases", ""}}}},
         {{"collection", "dictionary"}, {"id", deletedTerm}, {"rev", 3}, {"deleted", true}},
         memo(edited, 2, "", true),
         memo(recording.id, 2, "remote transcript"),
         {{"collection", "pref"},
          {"id", "polish_strength"},
          {"rev", 1},
          {"payload", {{"value", 9}}}},
         {{"collection", "pref"},
          {"id", "style_mode"},
          {"rev", 1},
          {"payload", {{"value", "poetic"}}}},
         {{"collection", "pref"},
          {"id", "translation_target"},
          {"rev", 1},
          {"payload", {{"value", "fr"}}}}});
    // The answer is held so that the local edits below fall between the run's first push and the
    // handling of the pull.
    standin().script({{"path", kPull},
                      {"hold", true},
                      {"json", {{"items", items}, {"cursor", 50}, {"hasMore", false}}}});
    // The local edits arrive while the pull is on its way, after the run's first push.
    auto run = std::async(std::launch::async, [&] { engine().syncNow(); });
    // Without this wait the edits could be queued before the first push and sent by it, and the
    // pull would then meet no pending operation.
    standin().waitForHeld(kPull, 1);
    // Passing the id updates the existing term, so the queued operation belongs to the same id as
    // the pulled item.
    ASSERT_EQ(account_->dictionary().upsert("Queued", "local", queuedTerm), std::nullopt);
    ASSERT_EQ(account_->dictionary().upsert("Doomed", "local", deletedTerm), std::nullopt);
    account_->history().updateText(edited, "local edit");
    standin().release(kPull);
    // get() waits for the run and also passes on an exception thrown in it.
    run.get();

    EXPECT_FALSE(account_->history().entry("m-known"));
    EXPECT_EQ(account_->history().entry("m-zero")->text, "revision zero");
    EXPECT_EQ(account_->history().entry("m-zero")->source, "synced:win");
    // The creation time from the payload is kept with the id; the audio pass uses it to pick the
    // memos worth listing.
    EXPECT_EQ(store().state().pulledMemos.at("m-zero"), 1'700'000'000'000);
    // Skipped, its revision not recorded: the local edit went out instead.
    EXPECT_EQ(account_->dictionary().termByID(queuedTerm)->term, "Queued");
    // Recording revision 3 for a skipped item would claim that this device holds text it does not
    // have.
    EXPECT_NE(store().rev("dictionary", queuedTerm), 3);
    // For a term the deletion wins over the pending local edit. For a memo the edited text is
    // kept, but only on this device.
    EXPECT_FALSE(account_->dictionary().termByID(deletedTerm));
    EXPECT_EQ(account_->history().entry(edited)->text, "local edit");
    EXPECT_EQ(store().state().localOnly, Strings{edited});
    EXPECT_EQ(account_->recordings()->load(recording.id)->transcript, "remote transcript");
    EXPECT_FALSE(account_->history().entry(recording.id));
    const VoicePreferences preferences = account_->preferences().load();
    // The pulled 9 ends as 5 and the unknown style as "standard", while the valid target language
    // is taken over unchanged.
    EXPECT_EQ(preferences.strength, 5);
    EXPECT_EQ(preferences.style, "standard");
    EXPECT_EQ(preferences.translationTarget, "fr");
    // Nothing pulled was queued back, and the local edits were sent.
    EXPECT_EQ(store().pendingCount(), 0u);
    Strings sent;
    const json lastPush = json::parse(standin().requests(kPush).back().body);
    for (const json& op : lastPush["ops"]) {
        sent.push_back(op["itemId"].get<std::string>());
    }
    // The last push carries the queued term alone. The pending edits of the deleted term and the
    // deleted memo were dropped, not sent.
    EXPECT_EQ(sent, Strings{queuedTerm});
}

TEST_F(SyncEngineHttpTest, PulledTermMergesWithTheSameWordUnderAnotherID) {
    start();
    const std::string local = addTerm("Kubernetes", "kube");
    store().recordRev("dictionary", local, 2);  // the service knows it: its deletion is sent
    // Clears the operation queued by addTerm, so the two operations expected at the end come from
    // the merge alone.
    store().update([](SyncState& state) { state.outbox.clear(); });
    const std::string remote = "0000";  // sorts first: the remote id is kept
    // The pulled word differs from the local one in case only and still counts as the same term.
    scriptPull(json::array({{{"collection", "dictionary"},
                             {"id", remote},
                             {"rev", 3},
                             {"payload", {{"term", "kubernetes"}, {"aliases", "k8s"}}}}}));
    // An empty result list settles no operation, so what the merge queued is still in the outbox
    // to be inspected.
    standin().script({{"path", kPush}, {"times", 0}, {"json", {{"results", json::array()}}}});
    try {
        // The run may end in an error because the push settles nothing. Only the merged term and
        // the queue matter here.
        engine().syncNow();
    } catch (const APIError&) {
    }
    const std::vector<DictionaryTerm> terms = account_->dictionary().terms();
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0].id, remote);
    // The local aliases come first and the pulled ones are added after them: "kube" and "k8s"
    // become "kube, k8s".
    EXPECT_EQ(terms[0].aliases, "kube, k8s");
    const std::vector<SyncOp> queued = ops("dictionary");
    // The merge has to reach the service as two steps, in this order: the local id is deleted,
    // then the kept id is sent with the joined aliases.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].itemID, local);
    EXPECT_TRUE(queued[0].deleted);
    EXPECT_EQ(queued[1].itemID, remote);
    EXPECT_FALSE(queued[1].deleted);
}

TEST_F(SyncEngineHttpTest, ChangeCaptureQueuesWhatChanged) {
    start();
    // Gives the languages a known order first, so that the next update changes nothing about them
    // but the order.
    account_->preferences().update([](VoicePreferences& p) { p.languages = {"en", "de"}; });
    store().update([](SyncState& state) { state.outbox.clear(); });

    account_->preferences().update([](VoicePreferences& p) {
        p.languages = {"de", "en"};  // reordered counts
        p.translationTarget = "es";
        p.realtimeInput = !p.realtimeInput;  // not synced
    });
    Strings keys;
    for (const SyncOp& op : ops("pref")) keys.push_back(op.itemID);
    // Three fields changed in one update, but only the two synced ones are queued, each under its
    // own key.
    EXPECT_EQ(keys, (Strings{"speech_languages", "translation_target"}));

    store().update([](SyncState& state) { state.outbox.clear(); });
    PersonalizationStore& personal = *account_->personalization();
    personal.grantConsent(Date::fromMillisecondsSince1970(1'000));
    personal.setRegion(SpeakerRegion{"GB", "Leeds", ""}, Date::fromMillisecondsSince1970(2'000));
    personal.setRegion(std::nullopt, Date::fromMillisecondsSince1970(3'000));
    // The region was set and then removed, yet one operation is left: a later change of the same
    // item replaces the one still waiting.
    std::optional<SyncOp> region = onlyOp();
    ASSERT_TRUE(region);
    EXPECT_EQ(region->itemID, "speaker_region");
    // Removing the region is sent as a null value, not as a deletion, and with the time of the
    // last change.
    EXPECT_EQ(json::parse(region->payload->begin(), region->payload->end()),
              json({{"value", nullptr}}));
    EXPECT_EQ(region->clientUpdatedAt, 3'000);

    // Silenced only on the applying thread, and only while it applies.
    store().update([](SyncState& state) { state.outbox.clear(); });
    // Covers a term, a memo and a setting, so every kind of capture is shown to respect
    // suppression.
    engine().withSuppression([&] {
        addTerm("Silenced");
        account_->history().add("silenced", "dictation", Date{1000});
        account_->preferences().update([](VoicePreferences& p) { p.strength = 1; });
    });
    EXPECT_EQ(store().pendingCount(), 0u);
    engine().recordingDeleted("0123");  // never silenced
    EXPECT_EQ(ops("memo").size(), 1u);
}

// A recording edited here while another device changed its memo.
TEST_F(SyncEngineHttpTest, RecordingConflictKeepsTheLocalTextAsACopyOrKeepsItLocal) {
    start();
    // Builds a recording with local text, queues its memo and answers that push with a conflict
    // holding the service's version at revision 3. It returns the id, so the two halves of the
    // test differ only in how full the history is.
    auto conflicting = [&](const std::string& local) {
        RecordingStore& recordings = *account_->recordings();
        const std::string id =
            recordings
                .create("Meeting", RecordingSource::recording, std::nullopt, RecordingState::ready)
                .id;
        const Recording recording = *recordings.update(id, [&](Recording& r) {
            r.transcript = local;
            r.original = "heard " + local;
        });
        // The recording store does not queue by itself here; the engine is told of the change, and
        // onlyOp() then confirms a single operation.
        engine().recordingChanged(recording);
        const std::optional<SyncOp> op = onlyOp();
        EXPECT_TRUE(op);
        const json item{
            {"collection", "memo"},
            {"id", id},
            {"rev", 3},
            {"payload", {{"text", "server words"}, {"createdAt", 1}, {"source", "win"}}}};
        standin().script(
            {{"path", kPush},
             {"json",
              {{"results", {{{"opId", op->opID}, {"status", "conflict"}, {"item", item}}}}}}});
        engine().syncNow();
        return id;
    };

    const std::string adopted = conflicting("local words");
    // The service's text takes over the recording, and the local words live on as a history entry
    // of their own.
    EXPECT_EQ(account_->recordings()->load(adopted)->transcript, "server words");
    EXPECT_EQ(store().rev("memo", adopted), 3);
    const std::vector<HistoryEntry> copies = account_->history().entries();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].text, "local words");
    EXPECT_EQ(copies[0].source, "mac");
    // The copy also takes over the recording's original text, so what was heard is not lost with
    // the conflict.
    EXPECT_EQ(copies[0].heardText, std::optional<std::string>("heard local words"));
    EXPECT_EQ(store().pendingCount(), 0u);  // the copy went out as a new memo

    // With a full history of newer entries the copy is cut at once: the recording keeps its
    // text and stays on this device.
    engine().withSuppression([&] {
        // Fills the history to its limit with entries dated after the test's clock. A copy made
        // now would be the oldest and fall off the end, losing the local words.
        for (int i = 0; i < DovraAccount::historyLimit; ++i) {
            account_->history().add("newer", "dictation", Date::fromSecondsSince1970(1.8e9 + i));
        }
    });
    const std::string kept = conflicting("kept words");
    EXPECT_EQ(account_->recordings()->load(kept)->transcript, "kept words");
    // The service's revision is recorded even though its text was not taken, and nothing stays
    // queued; the local-only mark is what keeps the memo from being sent.
    EXPECT_EQ(store().rev("memo", kept), 3);
    EXPECT_EQ(store().state().localOnly, Strings{kept});
    EXPECT_EQ(store().pendingCount(), 0u);
}

// Stands in for the cloud audio of recordings.
struct CountingAudio : SyncAudio {
    int passes = 0;
    Strings deletions;
    void scheduleDelete(const std::string& id) override { deletions.push_back(id); }
    void sync(SyncEngine&, std::stop_token) override { ++passes; }
};

TEST_F(SyncEngineHttpTest, TheAudioPassEndsEveryRunThatIsNotPaused) {
    auto audio = std::make_shared<CountingAudio>();
    engine().setAudio(audio);
    engine().syncNow();  // sync off: only the audio pass
    EXPECT_EQ(audio->passes, 1);
    // The audio pass did run, so this shows that the engine itself asks the service for nothing
    // while sync is off.
    EXPECT_TRUE(standin().requests().empty());

    start();
    standin().script({{"path", kPull}, {"status", 404}, {"json", {{"error", "not_found"}}}});
    engine().syncNow();  // handled: stored, and the pass still runs
    // A 404 on the pull is kept as a stored error and not thrown, which is why syncNow() can still
    // reach the audio pass.
    EXPECT_EQ(store().lastError(), "sync_unavailable");
    EXPECT_EQ(audio->passes, 2);

    engine().recordingDeleted("0a1b");
    // Deleting a recording has two effects: its cloud audio is scheduled for deletion and the
    // deletion of its memo is queued.
    EXPECT_EQ(audio->deletions, Strings{"0a1b"});
    EXPECT_TRUE(store().hasPendingOp("memo", "0a1b"));

    engine().setDeviceEnabled(false);
    engine().syncNow();
    // The count stays at 2: a paused device skips the audio pass as well, unlike one with sync
    // switched off.
    EXPECT_EQ(audio->passes, 2);
}

TEST_F(SyncEngineHttpTest, EnableResumePauseAndDisable) {
    for (int i = 0; i < 3; ++i) account_->history().add("entry", "dictation", Date{1000.0 + i});
    store().update([](SyncState& state) { state.outbox.clear(); });
    engine().enable({"memo"}, false);
    // The entries were there before enabling, so without the upload flag they are not queued.
    EXPECT_TRUE(ops("memo").empty());
    engine().enable({"memo"}, true);  // already on, still uploads the history
    EXPECT_EQ(ops("memo").size(), 3u);
    const json consent = json::parse(standin().requests("/v1/sync/consent").back().body);
    EXPECT_EQ(consent["scopes"], json({"memo"}));

    engine().setDeviceEnabled(false);
    // Counted after the pause, so that any request made by the enable call that follows would
    // show.
    const std::size_t requests = standin().requests().size();
    engine().enable({"dictionary"}, false);  // a paused device ignores enable
    EXPECT_EQ(standin().requests().size(), requests);
    EXPECT_TRUE(store().isPaused());

    engine().setDeviceEnabled(true);  // resumes "memo" alone: the settings stay off
    EXPECT_EQ(store().scopes(), Strings{"memo"});
    EXPECT_TRUE(store().settingsOff());

    // A failed consent request changes nothing here.
    standin().script(
        {{"path", "/v1/sync/consent"}, {"status", 500}, {"json", {{"error", "down"}}}});
    // The consent request comes before any local change, so its failure leaves the scopes as they
    // were.
    EXPECT_THROW(engine().disable(true), APIError);
    EXPECT_EQ(store().scopes(), Strings{"memo"});
    engine().disable(false);
    EXPECT_FALSE(store().hasScopes());
    // Turning sync off clears the scopes but keeps the known epoch.
    EXPECT_NE(store().epoch(), 0);

    // Resuming with nothing saved turns the settings scopes on; the consent asks for the
    // other devices' scopes too.
    const json status = {{"consent", {{"scopes", {"memo"}}}}, {"epoch", 1}};
    // The service reports that another device has consented to "memo". This device does not take
    // that scope over, but its consent must repeat it, or the request would withdraw it for the
    // account.
    standin().script({{"path", kStatus}, {"json", status}});
    engine().setDeviceEnabled(true);
    EXPECT_EQ(store().scopes(), (Strings{"dictionary", "pref"}));
    EXPECT_EQ(json::parse(standin().requests("/v1/sync/consent").back().body)["scopes"],
              json({"dictionary", "memo", "pref"}));
}

}  // namespace
}  // namespace dovra::test
