/*
 * Exercises the per-account sync state: an outbox of changes, known revisions, scopes, an epoch,
 * and the changes remembered while a scope is off. A change enters through enqueue, leaves through
 * takeBatch, and is cleared by acknowledge or removeOp; turning scopes off moves it to the offline
 * map or drops it. The state lives in one sealed file that the store reads again for its calls, so
 * tests reset or damage it by changing the file under a store that stays open.
 */
#include "sync/SyncStore.hpp"

#include "platform/APIError.hpp"
#include "tests/kit/stores/AccountFolderFixture.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

using Strings = std::vector<std::string>;

// Opens one store on the fixture's account folder with a clock the test controls. The helpers
// queue changes and turn the outbox into short strings, so that order and content can be compared
// at once.
class SyncStoreTest : public test::AccountFolderFixture {
protected:
    // Members are initialised in the order they are declared: the clock value must exist before
    // the store that reads it, and the handle before the reference bound to it. The store's clock
    // returns this field, so assigning it moves the time of later changes.
    Date now_ = Date::fromMillisecondsSince1970(1'700'000'000'000);
    std::shared_ptr<SyncStore> storeHandle_ =
        SyncStore::shared(account_, box_, [this] { return now_; });
    SyncStore& store_ = *storeHandle_;

    // Sync on for `scopes` at epoch 3, with the given known revisions.
    void start(const Strings& scopes, const std::map<std::string, std::int64_t>& revs = {}) {
        // The epoch comes first because moving from one nonzero epoch to another clears the
        // revisions; set earlier, they could be lost.
        store_.adoptEpoch(scopes, 3);
        store_.update([&](SyncState& state) {
            for (const auto& [key, rev] : revs) state.revs[key] = rev;
        });
    }
    // A deletion carries no payload, while a change carries the whole new value.
    void term(const std::string& id, const std::string& text, bool deleted = false) {
        store_.enqueue("dictionary", id, deleted,
                       deleted ? std::nullopt : std::optional<Json>(Json{{"term", text}}));
    }
    void memo(const std::string& id, bool deleted = false) {
        store_.enqueue("memo", id, deleted,
                       deleted ? std::nullopt : std::optional<Json>(Json{{"text", id}}));
    }
    std::vector<SyncOp> outbox() { return store_.state().outbox; }
    // Gives collection:itemID strings in outbox order, so a comparison checks the order of the ops
    // as well as which ones are there.
    static Strings items(const std::vector<SyncOp>& ops) {
        Strings ids;
        for (const SyncOp& op : ops) ids.push_back(op.collection + ":" + op.itemID);
        return ids;
    }
    std::vector<std::filesystem::path> recoveryCopies() const {
        std::vector<std::filesystem::path> copies;
        for (const std::string& name : names()) {
            // The search may match at position 0 alone, which makes it a prefix test.
            if (name.rfind("sync-recovery-", 0) == 0) copies.push_back(account_ / name);
        }
        return copies;
    }
};

TEST_F(SyncStoreTest, FreshStateGetsOneDeviceIDAndReadsTouchOnlyThat) {
    // Opening the store writes nothing. The first request for the device ID creates the file, and
    // the second must return the stored ID rather than make another.
    EXPECT_TRUE(names().empty());
    const std::string id = store_.deviceID();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, store_.deviceID());
    EXPECT_EQ(names(), (std::set<std::string>{"sync.sealed"}));
    SyncState fresh;
    fresh.deviceID = id;
    EXPECT_EQ(store_.state(), fresh);
    EXPECT_FALSE(store_.hasScopes());
    EXPECT_EQ(store_.pendingCount(), 0u);
}

TEST_F(SyncStoreTest, StateFileReadsMissingKeysFreshAndRefusesMistypedOnes) {
    // A null epoch is treated like a missing key and takes its default, as do the keys left out
    // here.
    writeSealed("sync.sealed", Json{{"deviceID", "d1"}, {"scopes", {"memo"}}, {"epoch", nullptr}});
    SyncState expected;
    expected.deviceID = "d1";
    expected.scopes = {"memo"};
    EXPECT_EQ(store_.state(), expected);

    SyncOp op{"o", "memo", "m", 0, false, std::nullopt, 1, false};
    // Inside an op the reading is stricter than at the top level: an op without its attempted flag
    // is refused, not given a default.
    Json withoutAttempted = op.stored();
    withoutAttempted.erase("attempted");
    // Each entry has a single fault: an epoch held as a string, an incomplete op, a revision held
    // as a string, scopes that are not a list, and a top level that is not an object.
    const std::vector<Json> unreadable = {
        Json{{"deviceID", "d1"}, {"epoch", "4"}},
        Json{{"deviceID", "d1"}, {"outbox", {withoutAttempted}}},
        Json{{"deviceID", "d1"}, {"revs", {{"memo:m", "x"}}}},
        Json{{"deviceID", "d1"}, {"scopes", "memo"}},
        Json::array(),
    };
    for (const Json& json : unreadable) {
        EXPECT_THROW(SyncState::decode(json), JsonError) << json.dump();
    }
    // Filling the maps and the outbox before the round trip shows that encoding keeps them, which
    // an empty state could not show.
    SyncState full = store_.state();
    full.outbox.push_back(op);
    full.revs["memo:m"] = 2;
    full.offline["dictionary:t"] = true;
    full.pulledMemos["m"] = 5;
    full.textTombstones["old"] = 9;
    EXPECT_EQ(SyncState::decode(full.coded()), full);
}

TEST_F(SyncStoreTest, EnqueueReplacesUnsentOpsAndQueuesBehindSentOnes) {
    start({"dictionary", "pref", "memo"}, {{"dictionary:t1", 4}});
    term("t1", "first");
    // The op takes its base revision, 4, from the known revisions and its time from the store's
    // clock.
    const SyncOp first = outbox().at(0);
    EXPECT_EQ(first.baseRev, 4);
    EXPECT_EQ(first.clientUpdatedAt, 1'700'000'000'000);

    now_ = Date::fromMillisecondsSince1970(1'700'000'005'000);
    term("t1", "second");
    ASSERT_EQ(outbox().size(), 1u);
    // The op has not been sent, so the second change overwrites its payload and time but keeps its
    // ID, and the outbox still holds one op.
    EXPECT_EQ(outbox()[0].opID, first.opID);
    EXPECT_EQ(outbox()[0].baseRev, 4);
    EXPECT_EQ(outbox()[0].payload, bytesOf(R"({"term":"second"})"));
    EXPECT_EQ(outbox()[0].clientUpdatedAt, 1'700'000'005'000);

    // Once sent, the op is never rewritten: the next change waits behind it.
    std::vector<SyncOp> sent = store_.takeBatch(8);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].attempted);
    term("t1", "third");
    std::vector<SyncOp> queued = outbox();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0], sent[0]);
    EXPECT_EQ(queued[1].payload, bytesOf(R"({"term":"third"})"));
    EXPECT_FALSE(queued[1].attempted);
    // Two ops wait for t1, but the later one is held back until the sent one is gone. Until then
    // each batch offers the sent op again under the same ID, so a retry can be recognised as the
    // same change.
    EXPECT_EQ(items(store_.takeBatch(8)), Strings{"dictionary:t1"});
    EXPECT_EQ(store_.takeBatch(8)[0].opID, first.opID);
    store_.removeOp(first.opID);
    std::vector<SyncOp> next = store_.takeBatch(8);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].opID, queued[1].opID);
}

// Turning sync on queues a whole history at once: the one write must leave what an enqueue of
// each item would, over unsent and sent ops, local-only and retained-away memos and, with
// the scope off, a synced item and new ones.
TEST_F(SyncStoreTest, EnqueueAllLeavesWhatOneEnqueueEachWould) {
    // The list names fresh twice, so the single write must also apply the rule that a later change
    // replaces an unsent op from the same batch.
    const std::vector<std::pair<std::string, Json>> batch = {
        {"fresh", Json{{"text", "fresh"}}},     {"unsent", Json{{"text", "unsent again"}}},
        {"sent", Json{{"text", "sent again"}}}, {"kept-local", Json{{"text", "kept"}}},
        {"retained", Json{{"text", "gone"}}},   {"fresh", Json{{"text", "fresh twice"}}},
    };
    auto prepare = [](SyncStore& store, const Strings& scopes) {
        store.adoptEpoch({"memo"}, 3);
        store.update([](SyncState& state) {
            // This is the one revision in the prepared state, so it decides what is remembered
            // when the memo scope is off.
            state.revs[SyncState::key("memo", "sent")] = 7;
            state.localOnly.push_back("kept-local");
            state.textTombstones["retained"] = 1;
        });
        store.enqueue("memo", "unsent", false, Json{{"text", "unsent"}});
        store.enqueue("memo", "sent", false, Json{{"text", "sent"}});
        (void)store.takeBatch(1);
        // Scopes change last, because the ops above can be queued only while the memo scope is on.
        store.setScopes(scopes);
    };
    // Op ids are random; everything else must match.
    auto withoutIDs = [](std::vector<SyncOp> ops) {
        for (SyncOp& op : ops) op.opID.clear();
        return ops;
    };
    for (const Strings& scopes : {Strings{"memo"}, Strings{"dictionary"}}) {
        SCOPED_TRACE(scopes.front());
        // Two folders are needed: opening the same file twice would return the same store, and the
        // comparison would be of a state with itself.
        test::ScratchFolder batchedFolder, eachFolder;
        const auto batchedHandle =
            SyncStore::shared(batchedFolder.path(), box_, [this] { return now_; });
        const auto eachHandle = SyncStore::shared(eachFolder.path(), box_, [this] { return now_; });
        SyncStore& batched = *batchedHandle;
        SyncStore& each = *eachHandle;
        prepare(batched, scopes);
        prepare(each, scopes);

        batched.enqueueAll("memo", batch);
        for (const auto& [id, payload] : batch) each.enqueue("memo", id, false, payload);

        const SyncState afterBatch = batched.state();
        const SyncState afterEach = each.state();
        EXPECT_EQ(withoutIDs(afterBatch.outbox), withoutIDs(afterEach.outbox));
        EXPECT_EQ(afterBatch.offline, afterEach.offline);
        if (scopes.front() == "memo") {
            // Two ops come from the preparation, one more waits behind the op already sent, and
            // fresh adds one that holds its second payload. The local-only and the retained memo
            // add none.
            EXPECT_EQ(afterBatch.outbox.size(), 4u) << "sent, unsent, sent again, fresh";
        } else {
            // The memo with revision 7 is remembered. The others have no revision, so nothing is
            // kept for them.
            EXPECT_EQ(afterBatch.offline.size(), 1u) << "only the memo the service has";
        }
    }
}

TEST_F(SyncStoreTest, EnqueueCaseTable) {
    // One enqueue on a prepared state, with the outbox and offline map it must leave. The last
    // field is compared only when something was queued, so it is 0 as a filler elsewhere.
    struct Case {
        const char* name;
        Strings scopes;
        // A revision of 0 counts as never synced, just like a missing entry.
        std::map<std::string, std::int64_t> revs;
        std::function<void(SyncStore&)> prepare;
        std::string collection;
        std::string item;
        bool deleted;
        // Without a value the store's clock supplies the time.
        std::optional<std::int64_t> time;
        Strings queued;  // outbox items afterwards
        // The value tells whether the remembered change was a deletion.
        std::map<std::string, bool> offline;
        std::int64_t storedTime;  // of the queued op
    };
    // A memo that is kept local or removed by retention leaves no trace, even with revision 5.
    // With its scope off, a synced item goes to the offline map. Given times below 1 are raised to
    // 1, so 0 and -7 are both stored as 1, while 42 stays.
    const std::vector<Case> cases = {
        {"memo kept local",
         {"memo"},
         {{"memo:m", 5}},
         [](SyncStore& s) { s.update([](SyncState& st) { st.localOnly = {"m"}; }); },
         "memo",
         "m",
         false,
         std::nullopt,
         {},
         {},
         0},
        {"memo removed by retention",
         {"dictionary"},
         {{"memo:m", 5}},
         [](SyncStore& s) { s.recordTextTombstones({"m"}); },
         "memo",
         "m",
         false,
         std::nullopt,
         {},
         {},
         0},
        {"synced term with its scope off",
         {"memo"},
         {{"dictionary:t", 5}},
         nullptr,
         "dictionary",
         "t",
         false,
         std::nullopt,
         {},
         {{"dictionary:t", false}},
         0},
        {"synced term deleted with its scope off",
         {"memo"},
         {{"dictionary:t", 5}},
         nullptr,
         "dictionary",
         "t",
         true,
         std::nullopt,
         {},
         {{"dictionary:t", true}},
         0},
        {"never synced term with its scope off",
         {"memo"},
         {{"dictionary:t", 0}},
         nullptr,
         "dictionary",
         "t",
         false,
         std::nullopt,
         {},
         {},
         0},
        {"time 0",
         {"pref"},
         {},
         nullptr,
         "pref",
         "style_mode",
         false,
         0,
         {"pref:style_mode"},
         {},
         1},
        {"time 1",
         {"pref"},
         {},
         nullptr,
         "pref",
         "style_mode",
         false,
         1,
         {"pref:style_mode"},
         {},
         1},
        {"negative time",
         {"pref"},
         {},
         nullptr,
         "pref",
         "style_mode",
         false,
         -7,
         {"pref:style_mode"},
         {},
         1},
        {"given time",
         {"pref"},
         {},
         nullptr,
         "pref",
         "style_mode",
         false,
         42,
         {"pref:style_mode"},
         {},
         42},
        {"scope on clears a remembered change",
         {"dictionary"},
         {{"dictionary:t", 5}},
         [](SyncStore& s) { s.update([](SyncState& st) { st.offline["dictionary:t"] = true; }); },
         "dictionary",
         "t",
         false,
         9,
         {"dictionary:t"},
         {},
         9},
    };
    for (const Case& c : cases) {
        // Deleting the folder gives the open store a fresh state, so no case sees what the one
        // before it left.
        std::filesystem::remove_all(account_);
        start(c.scopes, c.revs);
        if (c.prepare) c.prepare(store_);
        store_.enqueue(c.collection, c.item, c.deleted, Json{{"value", 1}}, c.time);
        SyncState state = store_.state();
        EXPECT_EQ(items(state.outbox), c.queued) << c.name;
        EXPECT_EQ(state.offline, c.offline) << c.name;
        if (!state.outbox.empty()) {
            EXPECT_EQ(state.outbox[0].clientUpdatedAt, c.storedTime) << c.name;
        }
    }
}

TEST_F(SyncStoreTest, BatchTakesEachItemsOldestOpUpToTheLimit) {
    start({"memo", "dictionary"});
    store_.update([](SyncState& state) {
        for (int i = 0; i < 10; ++i) {
            // The ops are written straight into the state, because enqueue would fold later
            // changes to one item into a single unsent op. The first nine are marked sent and the
            // last is not, yet just op0 may be taken.
            state.outbox.push_back(
                SyncOp{"op" + std::to_string(i), "memo", "same", 0, false, std::nullopt, 1, i < 9});
        }
    });
    std::vector<SyncOp> batch = store_.takeBatch(8);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].opID, "op0");

    std::filesystem::remove_all(account_);
    start({"memo", "dictionary"});
    for (const char* id : {"a", "b", "c"}) memo(id);
    term("t", "x");
    EXPECT_EQ(items(store_.takeBatch(2)), (Strings{"memo:a", "memo:b"}));
    // The batch is marked sent in the same step; the rest stays unsent.
    std::vector<SyncOp> queued = outbox();
    EXPECT_EQ(
        std::count_if(queued.begin(), queued.end(), [](const SyncOp& op) { return op.attempted; }),
        2);
    // Ops already sent are offered again along with the unsent ones, in outbox order and without
    // being moved to the end.
    EXPECT_EQ(items(store_.takeBatch(8)), (Strings{"memo:a", "memo:b", "memo:c", "dictionary:t"}));
    EXPECT_TRUE(store_.takeBatch(0).empty());
}

TEST_F(SyncStoreTest, AcknowledgedRevisionCarriesTheItemsLaterOps) {
    start({"dictionary"}, {{"dictionary:t", 4}, {"dictionary:u", 4}});
    term("t", "one");
    term("u", "other");
    std::vector<SyncOp> sent = store_.takeBatch(8);
    term("t", "two");  // made while the first was on the wire, against revision 4

    // The op for t is removed and revision 5 is stored. The change queued behind it had base 4,
    // because 4 was the known revision at that time, and it moves to 5 with it.
    store_.acknowledge(sent[0], 5);
    std::vector<SyncOp> queued = outbox();
    ASSERT_EQ(items(queued), (Strings{"dictionary:u", "dictionary:t"}));
    EXPECT_EQ(queued[1].baseRev, 5);  // builds on this device's own edit: no conflict
    EXPECT_EQ(queued[0].baseRev, 4);  // another item is untouched
    EXPECT_EQ(store_.rev("dictionary", "t"), 5);

    // A duplicate without a revision only removes the op.
    store_.acknowledge(sent[1], std::nullopt);
    EXPECT_EQ(items(outbox()), Strings{"dictionary:t"});
    EXPECT_EQ(store_.rev("dictionary", "u"), 4);
}

TEST_F(SyncStoreTest, AdoptEpochWipesOnlyForAnotherEpoch) {
    // Fills both the fields that a new epoch clears and those that must outlive it, so each
    // adoption below can be judged from one starting state.
    auto seed = [&] {
        store_.update([](SyncState& state) {
            state.cursor = 12;
            state.revs["memo:m"] = 3;
            state.localOnly = {"l"};
            state.pulledMemos["m"] = 1;
            state.textTombstones["gone"] = 2;
            state.audioDeletePending = {"r"};
            state.lastError = "sync_busy";
        });
        memo("m");
    };
    store_.adoptEpoch({"dictionary", "pref", "memo"}, 0);
    seed();
    // Epoch 0 means that none was adopted yet, so the cursor and the queued op survive. The last
    // error is cleared all the same.
    store_.adoptEpoch({"dictionary", "pref", "memo"}, 6);  // from epoch 0: no wipe
    SyncState state = store_.state();
    EXPECT_EQ(state.cursor, 12);
    EXPECT_EQ(state.outbox.size(), 1u);
    EXPECT_EQ(state.lastError, "");
    // The same scopes in another order are no change for the cursor, which stays at 12, but the
    // new order is stored.
    store_.adoptEpoch({"memo", "dictionary", "pref"}, 6);  // same epoch, same scopes
    EXPECT_EQ(store_.state().cursor, 12);
    EXPECT_EQ(store_.state().scopes, (Strings{"memo", "dictionary", "pref"}));

    const std::string device = store_.deviceID();
    // Going from 6 to 7 drops the cursor, outbox, revisions, local-only list and pulled memos. The
    // device ID, the text tombstones and the pending audio deletions stay, since they do not
    // depend on the epoch.
    store_.adoptEpoch({"memo", "dictionary", "pref"}, 7);
    state = store_.state();
    EXPECT_EQ(state.deviceID, device);
    EXPECT_EQ(state.epoch, 7);
    EXPECT_EQ(state.cursor, 0);
    EXPECT_TRUE(state.outbox.empty() && state.revs.empty() && state.localOnly.empty() &&
                state.pulledMemos.empty());
    EXPECT_EQ(state.textTombstones.size(), 1u);
    EXPECT_EQ(state.audioDeletePending, Strings{"r"});

    std::filesystem::remove_all(account_);
    store_.adoptEpoch({"dictionary", "pref"}, 7);
    store_.update([](SyncState& st) { st.cursor = 30; });
    // The epoch is unchanged, but memo is a new scope, so the cursor goes from 30 back to 0.
    store_.adoptEpoch({"dictionary", "pref", "memo"}, 7);
    EXPECT_EQ(store_.state().cursor, 0);
}

TEST_F(SyncStoreTest, SetScopesDropsOtherCollectionsAndRemembersSyncedOnes) {
    start({"dictionary", "memo"}, {{"dictionary:synced", 2}});
    term("synced", "a");
    memo("m1");
    term("new", "b");
    memo("m2");
    // Both dictionary ops leave the outbox. The one with revision 2 is remembered as changed, the
    // one never synced is forgotten, and the memo ops keep their order.
    store_.setScopes({"memo"});
    SyncState state = store_.state();
    EXPECT_EQ(items(state.outbox), (Strings{"memo:m1", "memo:m2"}));
    EXPECT_EQ(state.offline, (std::map<std::string, bool>{{"dictionary:synced", false}}));
    EXPECT_EQ(state.scopes, Strings{"memo"});
}

TEST_F(SyncStoreTest, PauseKeepsEveryDroppedOpAndNewMemosForTheResume) {
    start({"dictionary", "memo"}, {{"dictionary:synced", 2}});
    term("synced", "a", true);
    term("new", "b");
    memo("m1");
    // Unlike setScopes, pause also remembers ops for items without a revision, so dictionary:new
    // is kept. The value true marks the dropped deletion.
    store_.pause();
    store_.pause();  // a second pause keeps what the first saved
    SyncState state = store_.state();
    EXPECT_TRUE(state.paused);
    EXPECT_TRUE(state.scopes.empty());
    EXPECT_EQ(state.resumeScopes, (Strings{"dictionary", "memo"}));
    EXPECT_TRUE(state.outbox.empty());
    EXPECT_EQ(state.offline,
              (std::map<std::string, bool>{
                  {"dictionary:new", false}, {"dictionary:synced", true}, {"memo:m1", false}}));

    // Memos are not seeded again on resume: a memo made while paused waits in offline; a term
    // never synced is left to the seeding.
    memo("m2");
    term("new2", "c");
    state = store_.state();
    EXPECT_TRUE(state.offline.at("memo:m2") == false);
    EXPECT_EQ(state.offline.count("dictionary:new2"), 0u);

    // Taking one collection returns its changes alone, here the memo dropped by the pause and the
    // one made during it.
    EXPECT_EQ(store_.takeOffline({"memo"}),
              (std::vector<OfflineChange>{{"memo", "m1", false}, {"memo", "m2", false}}));
}

TEST_F(SyncStoreTest, TurnOffKeepsOrWipesTheEpochsBookkeeping) {
    // Both passes start from the same state, pause first and then turn off, so the offline map
    // already holds the dropped ops when turnOff decides whether to keep it.
    for (bool erased : {false, true}) {
        std::filesystem::remove_all(account_);
        start({"dictionary", "memo"}, {{"memo:m", 3}});
        store_.update([](SyncState& state) {
            state.cursor = 40;
            state.textTombstones["gone"] = 1;
            state.audioDeletePending = {"r"};
            state.lastError = "sync_busy";
        });
        memo("m");
        term("fresh", "x");
        store_.pause();
        store_.turnOff(erased, true);
        SyncState state = store_.state();
        EXPECT_TRUE(state.scopes.empty() && state.outbox.empty() && state.resumeScopes.empty());
        EXPECT_FALSE(state.paused);
        EXPECT_TRUE(state.settingsOff);
        EXPECT_EQ(state.lastError, "sync_busy");
        EXPECT_EQ(state.textTombstones.size(), 1u);
        EXPECT_EQ(state.audioDeletePending, Strings{"r"});
        // Erasing resets what belongs to the epoch: cursor, epoch number, revisions and offline
        // changes. The error, the tombstones and the pending audio deletions remain either way.
        EXPECT_EQ(state.cursor, erased ? 0 : 40) << erased;
        EXPECT_EQ(state.epoch, erased ? 0 : 3) << erased;
        EXPECT_EQ(state.revs.empty(), erased) << erased;
        // Without erasure every dropped change stays for a later enable, synced or not.
        const std::map<std::string, bool> kept = {{"dictionary:fresh", false}, {"memo:m", false}};
        const std::map<std::string, bool> none;
        EXPECT_EQ(state.offline, erased ? none : kept) << erased;
    }
    start({"memo"});
    memo("queued");
    // No pause comes first this time, so turnOff itself must move the queued memo to the offline
    // map, although it has no revision.
    store_.turnOff(false, false);
    EXPECT_EQ(store_.state().offline, (std::map<std::string, bool>{{"memo:queued", false}}));
}

TEST_F(SyncStoreTest, TakeOfflineInKeyOrder) {
    // The entries cover a key with further colons, which is split at the first one, and a key with
    // none, which names no collection.
    store_.update([](SyncState& state) {
        state.offline = {{"dictionary:b", true},
                         {"memo:x", false},
                         {"dictionary:a", false},
                         {"nocolon", true},
                         {"dictionary:c:with:colons", false}};
    });
    EXPECT_EQ(store_.takeOffline({"dictionary"}),
              (std::vector<OfflineChange>{{"dictionary", "a", false},
                                          {"dictionary", "b", true},
                                          {"dictionary", "c:with:colons", false}}));
    // Taken entries are removed from the state. The key without a colon is discarded too, though
    // it was not returned, while the memo waits for its own call.
    EXPECT_EQ(store_.state().offline, (std::map<std::string, bool>{{"memo:x", false}}));
}

TEST_F(SyncStoreTest, TextTombstonesForgetPendingMemoWork) {
    start({"memo", "dictionary"}, {{"memo:m", 2}});
    memo("m");
    memo("keep");
    term("m", "same id, other collection");
    // The memo is marked local-only after it was queued, since enqueue ignores a local-only memo
    // and there would be no op to remove.
    store_.update([](SyncState& state) {
        state.pulledMemos["m"] = 1;
        state.cloudAudioChecked["m"] = 1;
        state.offline["memo:m"] = true;
        state.localOnly = {"m"};
    });
    // An empty list must not write the file at all, which the unchanged modification time shows.
    const auto before = std::filesystem::last_write_time(account_ / "sync.sealed");
    store_.recordTextTombstones({});
    EXPECT_EQ(std::filesystem::last_write_time(account_ / "sync.sealed"), before);
    store_.recordTextTombstones({"m"});
    SyncState state = store_.state();
    // Only the memo op for m goes: the dictionary item with the same ID and the other memo stay
    // queued. The revision and the local-only mark for m are kept as well.
    EXPECT_EQ(items(state.outbox), (Strings{"memo:keep", "dictionary:m"}));
    EXPECT_EQ(state.textTombstones,
              (std::map<std::string, std::int64_t>{{"m", 1'700'000'000'000}}));
    EXPECT_TRUE(state.pulledMemos.empty() && state.cloudAudioChecked.empty() &&
                state.offline.empty());
    EXPECT_EQ(state.revs.at("memo:m"), 2);
    EXPECT_EQ(state.localOnly, Strings{"m"});
    EXPECT_TRUE(store_.hasTextTombstone("m"));
    EXPECT_TRUE(store_.hasPendingOp("dictionary", "m"));
    EXPECT_FALSE(store_.hasPendingOp("memo", "m"));
}

TEST_F(SyncStoreTest, UnreadableFileIsKeptAsideBeforeAFreshStateReplacesIt) {
    start({"memo"});
    const std::string oldDevice = store_.deviceID();
    writeRaw("sync.sealed", "not sealed at all");
    // This read finds the damaged file, moves on to a fresh state with a new ID and stores it, so
    // the next call returns that same ID.
    const std::string device = store_.deviceID();
    EXPECT_NE(device, oldDevice);
    EXPECT_EQ(store_.deviceID(), device);
    std::vector<std::filesystem::path> copies = recoveryCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::ScratchFolder::read(copies[0]), "not sealed at all");
    // The copy must be readable and writable by its owner alone, since it still holds the
    // account's data.
    EXPECT_EQ((std::filesystem::status(copies[0]).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A file sealed with another key is just as unreadable; a missing one needs no copy.
    SealedFile{account_ / "sync.sealed", std::make_shared<SecureBox>(randomBytes(32))}.save(
        SyncState{}.coded());
    EXPECT_NE(store_.deviceID(), device);
    EXPECT_EQ(recoveryCopies().size(), 2u);
    // With no file there is nothing to rescue, so the count stays at 2 although a fresh state is
    // made again.
    std::filesystem::remove(account_ / "sync.sealed");
    EXPECT_FALSE(store_.deviceID().empty());
    EXPECT_EQ(recoveryCopies().size(), 2u);
}

TEST_F(SyncStoreTest, PauseAndTurnOffReportAFailedWriteOthersSwallowIt) {
    std::filesystem::create_directories(account_.parent_path());
    // A regular file at the folder's path makes each write of the state file fail, because nothing
    // can be created beneath it.
    test::ScratchFolder::write(account_, "a file where the account folder should be");
    EXPECT_THROW(store_.pause(), std::exception);
    EXPECT_THROW(store_.turnOff(false, true), std::exception);
    EXPECT_NO_THROW(store_.enqueue("memo", "m", false, Json::object()));
    EXPECT_NO_THROW(store_.setLastError("sync_busy"));
    // The caller still gets an ID, although it could not be stored.
    EXPECT_FALSE(store_.deviceID().empty());
}

TEST_F(SyncStoreTest, ErasedStoreWritesNothingMore) {
    start({"memo"});
    memo("m");
    store_.erase();
    EXPECT_FALSE(std::filesystem::exists(account_ / "sync.sealed"));
    // The folder is removed as well, so a late write that created it again would show up in the
    // checks below.
    std::filesystem::remove_all(account_);
    memo("late");
    store_.setLastError("x");
    EXPECT_FALSE(store_.deviceID().empty());
    EXPECT_TRUE(store_.takeBatch(8).empty());
    EXPECT_FALSE(std::filesystem::exists(account_));
    // The catch allows the error code to be checked, which EXPECT_THROW cannot do, and the added
    // failure covers the case where nothing is thrown.
    try {
        store_.turnOff(true, false);
        ADD_FAILURE() << "no error";
    } catch (const APIError& error) {
        EXPECT_EQ(error.code, "account_changed");
    }
    EXPECT_THROW(store_.pause(), APIError);
    EXPECT_FALSE(std::filesystem::exists(account_));
}

TEST_F(SyncStoreTest, EveryOpenOfOneFileGivesTheOneStore) {
    // Another spelling of the same folder: one object, so no write is dropped by a second.
    const auto otherHandle = SyncStore::shared(account_ / "." / "", box_, [this] { return now_; });
    SyncStore& other = *otherHandle;
    // The addresses are compared, because two stores with equal content would each write the whole
    // file and could overwrite each other's changes.
    EXPECT_EQ(&other, &store_);
    start({"memo"});
    EXPECT_EQ(other.scopes(), Strings{"memo"});

    other.enqueue("memo", "from-other", false, Json::object());
    EXPECT_TRUE(store_.hasPendingOp("memo", "from-other"));

    // Edits from several threads at once are each kept: the lock spans read, change and write.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The IDs run from 0-0 to 3-9 and are all different, so no op replaces another.
                // The total is the earlier memo plus 4 times 10, which is 41, and a lost update
                // would lower it.
                store_.enqueue("memo", std::to_string(t) + "-" + std::to_string(i), false,
                               Json::object());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(store_.pendingCount(), 41u);
}

}  // namespace
}  // namespace dovra
