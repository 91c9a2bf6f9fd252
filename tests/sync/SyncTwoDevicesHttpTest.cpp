// Two devices of one user (two account folders, two clients) against one stand-in.

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/APIError.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/AccountSyncLoop.hpp"
#include "sync/AudioSyncService.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStopped.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinTest.hpp"
#include "tests/sync/SyncOutcome.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dovra::test {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// One periodic sync of `engine` off the main queue, counted when it ends.
Task<void> syncOnPool(std::shared_ptr<ThreadPool> pool, std::shared_ptr<SyncEngine> engine,
                      std::shared_ptr<int> ended) {
    auto run = [engine](std::stop_token stop) { engine->syncNow(stop); };
    try {
        co_await background(*pool, std::move(run));
    } catch (...) {
        ++*ended;
        throw;
    }
    ++*ended;
}

constexpr const char* kStatus = "/v1/sync/status";
constexpr const char* kPush = "/v1/sync/push";
constexpr const char* kPull = "/v1/sync/pull";

const Strings kAll = {"dictionary", "memo", "pref"};

// One installation: its own key, defaults, folder and client, signed in as the shared user.
struct Device {
    Device(const std::string& base, const std::filesystem::path& root) {
        auto transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
        auto api = std::make_shared<DovraAPI>(
            base, transport, [](bool, std::stop_token) { return std::string("token"); });
        account =
            std::make_unique<DovraAccount>(SignedInUser{"user-1", "u@example.com"}, api,
                                           std::make_shared<SecureBox>(randomBytes(32)), root,
                                           std::make_shared<InMemoryUserDefaults>(), Strings{});
    }

    SyncEngine& engine() { return *account->sync(); }
    SyncStore& store() { return *account->syncStore(); }
    HistoryStore& history() { return account->history(); }
    DictionaryStore& dictionary() { return account->dictionary(); }
    void sync() { engine().syncNow(); }

    // id -> text of every history entry.
    std::map<std::string, std::string> memos() {
        std::map<std::string, std::string> texts;
        for (const HistoryEntry& entry : history().entries()) texts[entry.id] = entry.text;
        return texts;
    }
    std::set<std::string> memoTexts() {
        std::set<std::string> texts;
        for (const HistoryEntry& entry : history().entries()) texts.insert(entry.text);
        return texts;
    }
    // term -> aliases.
    std::map<std::string, std::string> terms() {
        std::map<std::string, std::string> list;
        for (const DictionaryTerm& term : dictionary().terms()) list[term.term] = term.aliases;
        return list;
    }
    std::string addTerm(const std::string& term, const std::string& aliases = "") {
        EXPECT_EQ(dictionary().upsert(term, aliases), std::nullopt);
        for (const DictionaryTerm& entry : dictionary().terms()) {
            if (entry.term == term) return entry.id;
        }
        return {};
    }

    std::unique_ptr<DovraAccount> account;
};

class SyncTwoDevicesHttpTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin().setTokens({"token"});
        a_ = std::make_unique<Device>(baseUrl(), scratch_ / "a");
        b_ = std::make_unique<Device>(baseUrl(), scratch_ / "b");
    }

    // Both devices on for every text scope, nothing queued yet.
    void enableBoth() {
        a_->engine().enable(kAll, true);
        b_->engine().enable(kAll, true);
    }
    void settle() {
        a_->sync();
        b_->sync();
        a_->sync();
    }
    // Both devices hold the same texts and terms, and nothing waits to be pushed.
    void expectConverged() {
        EXPECT_EQ(a_->memos(), b_->memos());
        EXPECT_EQ(a_->terms(), b_->terms());
        EXPECT_EQ(a_->store().pendingCount(), 0u);
        EXPECT_EQ(b_->store().pendingCount(), 0u);
    }
    // Both devices on, a memo of A's synced to B and edited there, B's edit sent.
    HistoryEntry memoEditedOnB() {
        enableBoth();
        const HistoryEntry entry =
            a_->history().add("first text", "dictation", Date::fromSecondsSince1970(1'700'000'000));
        settle();
        b_->history().updateText(entry.id, "edited on b");
        b_->sync();
        return entry;
    }
    // A's edit "typed on a meanwhile" met B's as a conflict: the service's text keeps the id,
    // the edit lives on as a new memo on both devices.
    void expectEditKeptAsACopy(const std::string& id) {
        expectConverged();
        EXPECT_EQ(a_->memos().at(id), "edited on b");
        EXPECT_EQ(a_->memoTexts(), (std::set<std::string>{"edited on b", "typed on a meanwhile"}));
        EXPECT_EQ(a_->memos().size(), 2u);
    }
    std::size_t requestsTo(const std::string& path) { return standin().requests(path).size(); }
    static std::vector<SyncOp> opsOf(Device& device, const std::string& collection) {
        std::vector<SyncOp> ops;
        for (const SyncOp& op : device.store().state().outbox) {
            if (op.collection == collection) ops.push_back(op);
        }
        return ops;
    }

    ScratchFolder scratch_;
    std::unique_ptr<Device> a_;
    std::unique_ptr<Device> b_;
};

TEST_F(SyncTwoDevicesHttpTest, EditsOnBothSidesConverge) {
    a_->history().add("from a before sync", "dictation", Date::fromSecondsSince1970(1'700'000'000));
    a_->addTerm("Kubernetes", "kube");
    enableBoth();
    b_->history().add("from b", "dictation", Date::fromSecondsSince1970(1'700'000'100));
    b_->addTerm("Grafana");
    a_->account->preferences().update([](VoicePreferences& p) {
        p.strength = 5;
        p.translationTarget = "de";
    });
    settle();

    expectConverged();
    EXPECT_EQ(a_->memoTexts(), (std::set<std::string>{"from a before sync", "from b"}));
    EXPECT_EQ(b_->terms(),
              (std::map<std::string, std::string>{{"Grafana", ""}, {"Kubernetes", "kube"}}));
    EXPECT_EQ(b_->account->preferences().load().strength, 5);
    EXPECT_EQ(b_->account->preferences().load().translationTarget, "de");
    // Pulled memos carry the other device's source and are not sent back.
    for (const HistoryEntry& entry : b_->history().entries()) {
        if (entry.text == "from a before sync") {
            EXPECT_EQ(entry.source, "synced:mac");
        }
    }
    EXPECT_EQ(b_->store().lastError(), "");

    // A deletion travels too.
    const std::string id = a_->memos().begin()->first;
    a_->history().remove(id);
    settle();
    expectConverged();
    EXPECT_EQ(b_->memos().count(id), 0u);
}

TEST_F(SyncTwoDevicesHttpTest, PushCutAfterTheServiceAppliedItIsResentAsDuplicate) {
    enableBoth();
    a_->history().add("once only", "dictation", Date::fromSecondsSince1970(1'700'000'000));
    // Twice: the client's transport resends once by itself when a reused connection dies.
    standin().script({{"path", kPush}, {"then", "serve"}, {"cut", true}, {"times", 2}});
    EXPECT_EQ(syncOutcomeOf([&] { a_->sync(); }), "network");
    standin().clear(kPush);
    const std::vector<SyncOp> kept = opsOf(*a_, "memo");
    ASSERT_EQ(kept.size(), 1u);  // kept, marked as sent
    EXPECT_TRUE(kept[0].attempted);

    settle();
    expectConverged();
    EXPECT_EQ(b_->memoTexts(), (std::set<std::string>{"once only"}));
    EXPECT_EQ(a_->memos().size(), 1u);
}

TEST_F(SyncTwoDevicesHttpTest, PullFailingIsPulledAgain) {
    enableBoth();
    a_->history().add("after a failed pull", "dictation",
                      Date::fromSecondsSince1970(1'700'000'000));
    a_->sync();
    standin().script({{"path", kPull}, {"status", 500}, {"json", {{"error", "boom"}}}});
    EXPECT_EQ(syncOutcomeOf([&] { b_->sync(); }), "500 boom");
    EXPECT_TRUE(b_->memos().empty());
    EXPECT_EQ(b_->store().lastError(), "");
    b_->sync();
    expectConverged();
}

TEST_F(SyncTwoDevicesHttpTest, RunCancelledDuringASlowAnswerEndsAndTheNextOneConverges) {
    enableBoth();
    a_->history().add("slow", "dictation", Date::fromSecondsSince1970(1'700'000'000));
    a_->sync();
    standin().script({{"path", kPull}, {"hold", true}});
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] {
        return syncOutcomeOf([&] { b_->engine().syncNow(stop.get_token()); });
    });
    standin().waitForHeld(kPull, 1);
    stop.request_stop();
    EXPECT_EQ(run.get(), "cancelled");
    standin().release(kPull);
    b_->sync();
    expectConverged();
}

TEST_F(SyncTwoDevicesHttpTest, SameMemoAndTermEditedOnBothKeepsBothEdits) {
    enableBoth();
    const HistoryEntry entry =
        a_->history().add("first text", "dictation", Date::fromSecondsSince1970(1'700'000'000),
                          std::string("heard on a"));
    const std::string termID = a_->addTerm("Postgres", "pg");
    settle();
    ASSERT_EQ(b_->memos().size(), 1u);

    a_->history().updateText(entry.id, "edited on a");
    ASSERT_EQ(a_->dictionary().upsert("Postgres", "pg, psql", termID), std::nullopt);
    b_->history().updateText(entry.id, "edited on b");
    ASSERT_EQ(b_->dictionary().upsert("Postgres", "pg, postgresql", termID), std::nullopt);
    a_->sync();
    b_->sync();  // conflicts on both
    a_->sync();

    expectConverged();
    // The service's text keeps the id; the other edit lives on as one copy with its heard text.
    EXPECT_EQ(a_->memos().at(entry.id), "edited on a");
    EXPECT_EQ(a_->memoTexts(), (std::set<std::string>{"edited on a", "edited on b"}));
    EXPECT_EQ(a_->memos().size(), 2u);
    for (const HistoryEntry& kept : b_->history().entries()) {
        if (kept.text == "edited on b") {
            EXPECT_EQ(kept.heardText, std::optional<std::string>("heard on a"));
        }
    }
    EXPECT_EQ(a_->terms().at("Postgres"), "pg, psql, postgresql");
}

TEST_F(SyncTwoDevicesHttpTest, EditAfterALostAnswerIsNoConflictWithItself) {
    enableBoth();
    const HistoryEntry entry =
        a_->history().add("v1", "dictation", Date::fromSecondsSince1970(1'700'000'000));
    settle();
    a_->history().updateText(entry.id, "v2");
    standin().script({{"path", kPush}, {"then", "serve"}, {"cut", true}, {"times", 2}});
    EXPECT_EQ(syncOutcomeOf([&] { a_->sync(); }), "network");
    standin().clear(kPush);
    a_->history().updateText(entry.id, "v3");  // queued behind the op already sent
    EXPECT_EQ(opsOf(*a_, "memo").size(), 2u);
    settle();

    expectConverged();
    // No conflict copy on either side.
    EXPECT_EQ(b_->memos(), (std::map<std::string, std::string>{{entry.id, "v3"}}));
}

TEST_F(SyncTwoDevicesHttpTest, EditBetweenBatchAndAnswerIsSentNext) {
    enableBoth();
    const HistoryEntry entry =
        a_->history().add("v1", "dictation", Date::fromSecondsSince1970(1'700'000'000));
    settle();
    a_->history().updateText(entry.id, "v2");
    standin().script({{"path", kPush}, {"then", "serve"}, {"hold", true}});
    auto run = std::async(std::launch::async, [&] { return syncOutcomeOf([&] { a_->sync(); }); });
    standin().waitForHeld(kPush, 1);
    a_->history().updateText(entry.id, "v3");
    standin().release(kPush);
    EXPECT_EQ(run.get(), "ok");
    settle();

    expectConverged();
    EXPECT_EQ(b_->memos(), (std::map<std::string, std::string>{{entry.id, "v3"}}));
}

TEST_F(SyncTwoDevicesHttpTest, AnotherThreadsEditDuringAnApplyIsQueued) {
    enableBoth();
    std::promise<void> inside;
    std::promise<void> done;
    std::thread applying([&] {
        a_->engine().withSuppression([&] {
            a_->history().add("pulled", "synced:mac", Date::fromSecondsSince1970(1'700'000'000));
            inside.set_value();
            done.get_future().wait();
        });
    });
    inside.get_future().wait();
    a_->history().add("typed meanwhile", "dictation", Date::fromSecondsSince1970(1'700'000'100));
    done.set_value();
    applying.join();

    ASSERT_EQ(opsOf(*a_, "memo").size(), 1u);
    settle();
    EXPECT_EQ(b_->memoTexts(), (std::set<std::string>{"typed meanwhile"}));
}

// The user edits a memo while a pulled page holds the other device's text for it, after the
// page's last outbox read and before its history write: the write leaves the entry alone, and
// the edit meets the service's text as a conflict, which keeps it as a copy.
TEST_F(SyncTwoDevicesHttpTest, AnEditWhileAPulledPageIsWrittenIsKeptAndMeetsItAsAConflict) {
    const HistoryEntry entry = memoEditedOnB();

    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    a_->engine().setBeforeMemoWriteHookForTesting([&] {
        held.set_value();
        released.wait();
    });
    // A's only push of the run comes after the pull (nothing was queued before it): held, so
    // the history can be looked at between the two.
    standin().script({{"path", kPush}, {"then", "serve"}, {"hold", true}});
    auto run = std::async(std::launch::async, [&] { return syncOutcomeOf([&] { a_->sync(); }); });
    held.get_future().wait();
    a_->history().updateText(entry.id, "typed on a meanwhile");
    release.set_value();
    standin().waitForHeld(kPush, 1);
    EXPECT_EQ(a_->memos(),
              (std::map<std::string, std::string>{{entry.id, "typed on a meanwhile"}}));
    EXPECT_EQ(opsOf(*a_, "memo").size(), 1u);
    standin().release(kPush);
    EXPECT_EQ(run.get(), "ok");
    a_->engine().setBeforeMemoWriteHookForTesting({});
    settle();

    expectEditKeptAsACopy(entry.id);
}

// The user's edit reaches the history before a pulled page reads the history's stamp, and its
// outbox change only after the page's outbox reads, either while the page's memos are written
// or after the whole run: the pull leaves the edit alone, and the edit meets the service's text
// as a conflict, which keeps it as a copy.
enum class QueuedWhen { whileThePageIsWritten, afterTheRun };

std::string nameOf(QueuedWhen when) {
    return when == QueuedWhen::afterTheRun ? "AfterTheRun" : "WhileThePageIsWritten";
}
void PrintTo(QueuedWhen when, std::ostream* out) { *out << nameOf(when); }

class SyncEditQueuedLateTest : public SyncTwoDevicesHttpTest,
                               public ::testing::WithParamInterface<QueuedWhen> {};

TEST_P(SyncEditQueuedLateTest, IsKeptAndMeetsThePulledMemoAsAConflict) {
    const HistoryEntry entry = memoEditedOnB();

    // A's edit is held between its history write and its outbox change; later changes (the
    // conflict's copy) are not.
    const HistoryStore::ChangeCallback queueChange = a_->history().onChange();
    std::promise<void> written;
    std::promise<void> queue;
    std::shared_future<void> queueNow = queue.get_future().share();
    std::atomic<bool> held = false;
    a_->history().setOnChange([&](const std::string& id, bool removed) {
        if (!held.exchange(true)) {
            written.set_value();
            queueNow.wait();
        }
        queueChange(id, removed);
    });
    auto editing = std::async(std::launch::async,
                              [&] { a_->history().updateText(entry.id, "typed on a meanwhile"); });
    written.get_future().wait();
    // Only the page that carries the other device's text: the run pulls again after its push.
    std::atomic<bool> paged = false;
    if (GetParam() == QueuedWhen::whileThePageIsWritten) {
        a_->engine().setBeforeMemoWriteHookForTesting([&] {
            if (paged.exchange(true)) return;
            queue.set_value();
            editing.wait();
        });
    }
    EXPECT_EQ(syncOutcomeOf([&] { a_->sync(); }), "ok");
    a_->engine().setBeforeMemoWriteHookForTesting({});
    if (GetParam() == QueuedWhen::afterTheRun) queue.set_value();
    editing.get();
    a_->history().setOnChange(queueChange);
    // Queued while the page was written, the edit met the pulled memo in the run's own push.
    EXPECT_EQ(a_->memoTexts().count("typed on a meanwhile"), 1u);
    settle();

    expectEditKeptAsACopy(entry.id);
}

INSTANTIATE_TEST_SUITE_P(Moments, SyncEditQueuedLateTest,
                         ::testing::Values(QueuedWhen::whileThePageIsWritten,
                                           QueuedWhen::afterTheRun),
                         [](const ::testing::TestParamInfo<QueuedWhen>& info) {
                             return nameOf(info.param);
                         });

TEST_F(SyncTwoDevicesHttpTest, PauseWithAQueuedNewMemoThenResume) {
    enableBoth();
    a_->history().add("written before pause", "dictation",
                      Date::fromSecondsSince1970(1'700'000'000));
    a_->engine().setDeviceEnabled(false);
    EXPECT_TRUE(a_->store().isPaused());
    EXPECT_EQ(a_->store().pendingCount(), 0u);
    a_->history().add("written while paused", "dictation",
                      Date::fromSecondsSince1970(1'700'000'100));
    a_->sync();  // a paused device does nothing
    EXPECT_EQ(requestsTo(kPush), 0u);

    a_->engine().setDeviceEnabled(true);
    EXPECT_FALSE(a_->store().isPaused());
    settle();
    expectConverged();
    EXPECT_EQ(b_->memoTexts(),
              (std::set<std::string>{"written before pause", "written while paused"}));
}

TEST_F(SyncTwoDevicesHttpTest, EraseOnOneDeviceTurnsTheOtherOff) {
    enableBoth();
    b_->addTerm("Kept locally");
    settle();
    a_->engine().disable(true);
    EXPECT_FALSE(a_->store().hasScopes());
    EXPECT_EQ(a_->store().epoch(), 0);

    b_->addTerm("After the erase");
    EXPECT_EQ(syncOutcomeOf([&] { b_->sync(); }), "ok");
    EXPECT_EQ(b_->store().lastError(), "sync_erased_elsewhere");
    EXPECT_FALSE(b_->store().hasScopes());
    EXPECT_EQ(b_->store().epoch(), 0);
    EXPECT_EQ(b_->terms().size(), 2u);  // local data stays
}

// Answers the engine cannot act on end the run instead of repeating it.
TEST_F(SyncTwoDevicesHttpTest, UnusableAnswersFailTheRunOnce) {
    enableBoth();
    a_->addTerm("Busy");

    standin().script(
        {{"path", kPush}, {"json", {{"results", json::array({{{"status", "applied"}}})}}}});
    EXPECT_EQ(syncOutcomeOf([&] { a_->sync(); }), "sync_busy");
    EXPECT_EQ(requestsTo(kPush), 1u);
    EXPECT_EQ(opsOf(*a_, "dictionary").size(), 1u);
    EXPECT_EQ(a_->store().lastError(), "");

    // A cursor that does not move ends the paging.
    standin().script({{"path", kPull},
                      {"times", 0},
                      {"json", {{"items", json::array()}, {"cursor", 0}, {"hasMore", true}}}});
    EXPECT_EQ(syncOutcomeOf([&] { b_->sync(); }), "ok");
    EXPECT_EQ(requestsTo(kPull), 1u);
    standin().clear(kPull);

    // A status answer that is no object would read as no consent anywhere.
    standin().script({{"path", kStatus}, {"body", "[]"}, {"contentType", "application/json"}});
    EXPECT_EQ(syncOutcomeOf([&] { a_->engine().enable({"memo"}, false); }), "502 sync_unavailable");
    EXPECT_EQ(a_->store().scopes(), kAll);

    // A 404 is stored, not thrown.
    standin().script({{"path", kPull}, {"status", 404}, {"json", {{"error", "not_found"}}}});
    EXPECT_EQ(syncOutcomeOf([&] { b_->sync(); }), "ok");
    EXPECT_EQ(b_->store().lastError(), "sync_unavailable");
}

TEST_F(SyncTwoDevicesHttpTest, ClosedAccountsRunStopsAndErasureLeavesNoSyncState) {
    enableBoth();
    a_->account->close();
    EXPECT_EQ(syncOutcomeOf([&] { a_->sync(); }), "stopped");

    const std::filesystem::path folder = b_->account->directory();
    ASSERT_TRUE(std::filesystem::exists(folder / SyncStore::fileName));
    std::shared_ptr<SyncEngine> engine = b_->account->sync();
    b_->account->erase(scratch_ / "tmp");
    EXPECT_FALSE(std::filesystem::exists(folder));
    engine->dictionaryChanged("late", true);  // a late change recreates nothing
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Nothing is on, and the audio pass that ends every run finds the account gone.
    EXPECT_EQ(syncOutcomeOf([&] { engine->syncNow(); }), "stopped");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(SyncTwoDevicesHttpTest, TheLoopSyncsAtOnceAndEveryFiveMinutesOnVirtualTime) {
    enableBoth();
    a_->history().add("sent at once", "dictation", Date::fromSecondsSince1970(1'700'000'000));
    ManualMainQueue queue;
    auto clock = std::make_shared<FakeClock>();
    auto pool = std::make_shared<ThreadPool>();
    auto ended = std::make_shared<int>(0);
    AccountSyncLoop::Hooks hooks;
    hooks.isActive = [account = a_->account.get()] { return !account->isClosed(); };
    hooks.shouldSync = [pool, store = a_->account->syncStore()] {
        return AccountSyncLoop::anyScopeOn(pool, store);
    };
    hooks.sync = [pool, engine = a_->account->sync(), ended] {
        return syncOnPool(pool, engine, ended);
    };
    hooks.jitter = [] { return 1.0; };
    SpawnedTask<void> loop = spawnMain(queue, AccountSyncLoop::run(std::move(hooks), clock));
    ASSERT_TRUE(queue.runUntil([&] { return *ended == 1; }));
    b_->sync();
    EXPECT_EQ(b_->memoTexts(), (std::set<std::string>{"sent at once"}));

    b_->history().add("sent later", "dictation", Date::fromSecondsSince1970(1'700'000'100));
    b_->sync();
    clock->advance(durationFromSeconds(299));
    queue.runUntilIdle();
    EXPECT_EQ(*ended, 1);
    clock->advance(durationFromSeconds(1));
    ASSERT_TRUE(queue.runUntil([&] { return *ended == 2; }));
    expectConverged();

    // Closing the account ends the loop at its next turn.
    a_->account->close();
    clock->advance(durationFromSeconds(300));
    ASSERT_TRUE(queue.runUntil([&] { return loop.isDone(); }));
    EXPECT_EQ(*ended, 2);
}

// The account runs the cloud audio at the end of each sync: a recording made on one device
// arrives on the other as its text, then as a cloud-only recording whose audio comes down.
TEST_F(SyncTwoDevicesHttpTest, ARecordingTravelsWithItsAudio) {
    const Strings withAudio = {"dictionary", "memo", "pref", "audio"};
    a_->engine().enable(withAudio, true);
    b_->engine().enable(withAudio, true);
    RecordingStore& mine = *a_->account->recordings();
    const Recording made =
        mine.create("Weekly call", RecordingSource::recording, std::nullopt, RecordingState::ready);
    Bytes audio(900);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 7);
    mine.appendPart(made.id, audio, 0, 60'000);
    mine.update(made.id, [](Recording& r) { r.transcript = "we agreed on the plan"; });
    a_->engine().recordingChanged(*mine.load(made.id));

    a_->sync();
    EXPECT_EQ(standin().requests("/v1/sync/audio/put").size(), 1u);
    b_->sync();
    RecordingStore& theirs = *b_->account->recordings();
    std::optional<Recording> arrived = theirs.load(made.id);
    ASSERT_TRUE(arrived) << "the other device lists the memo's cloud audio";
    ASSERT_EQ(arrived->parts.size(), 1u);
    EXPECT_FALSE(theirs.partAudio(made.id, 0)) << "only listed, not yet fetched";

    EXPECT_EQ(b_->account->audioSync()->download(made.id, {}), (AudioDownloadResult{1, 0}));
    EXPECT_EQ(theirs.partAudio(made.id, 0), audio);

    // Deleting it on one device removes the cloud copy at that device's next sync.
    mine.deleteRecording(made.id);
    a_->engine().recordingDeleted(made.id);
    a_->sync();
    EXPECT_EQ(standin().requests("/v1/sync/audio/delete").size(), 1u);
}

}  // namespace
}  // namespace dovra::test
