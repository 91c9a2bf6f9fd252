// The main queue stays free while the account's files are written: a dictation's delivery, the
// selection polish and an account opened over full stores, on a disk whose every flush takes
// 200 ms, with every turn of the main queue timed. The flows still keep what they keep.

#include "tests/app/model/AppModelFixture.hpp"

#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/MainQueueWatchdog.hpp"

namespace dovra::test {
namespace {

using Kind = AppModel::Bar::Kind;

// One value serves as the disk's delay and as the limit in expectNoWaitOnTheDisk, so a main queue
// held up for a single whole flush already reaches 200 ms and fails the strict comparison.
constexpr auto kFlush = std::chrono::milliseconds(200);
constexpr const char* kPull = "/v1/sync/pull";
constexpr const char* kSelected = "teh quick brown fox";

class AppModelMainQueue : public AppModelFixture {
public:
    using StandinTest::standin;

protected:
    // The watchdog wraps `queue` and has to sit in `mainQueue` before the base set-up runs, so
    // that what the base builds on `mainQueue` gets the timed queue. The tests still drain `queue`
    // itself.
    void SetUp() override {
        watchdog = std::make_shared<MainQueueWatchdog>(queue);
        mainQueue = watchdog;
        AppModelFixture::SetUp();
    }

    // Runs a flow on the timed queue to its end.
    template <typename T>
    void runTimed(Task<T> task) {
        // If the wait runs out, the assertion returns before result() is read, so an unfinished
        // task is not asked for its value.
        auto spawned = spawnMain(*watchdog, std::move(task));
        ASSERT_TRUE(until([&] { return spawned.isDone(); }));
        spawned.result();
    }
    void signInTimed() {
        runTimed(session->signIn(email, password));
        // The end of the sign-in task is not enough: the model's engine turns up separately, and
        // the tests need it before they dictate or polish.
        ASSERT_TRUE(until([&] { return model->engine().value() != nullptr; }));
        queue->runUntilIdle();
    }
    // `count` entries, the newest first, written in one save.
    void fillHistory(int count) {
        std::vector<HistoryEntry> entries;
        const Date now = clock->date();
        for (int i = 0; i < count; ++i) {
            // Entry 0 is dated 60 s before now, entry 1 120 s and so on, which leaves anything
            // written at the present clock time newer than the whole filling.
            entries.emplace_back(newUuidLowercase(),
                                 "an earlier dictation, number " + std::to_string(i),
                                 Date{now.secondsSince2001 - 60.0 * (i + 1)}, "dictation");
        }
        account->history().upsertAll(entries);
    }
    void expectNoWaitOnTheDisk(const SlowDisk& disk) {
        // Without a flush the two checks below would hold for a flow that saved nothing at all, so
        // some writing has to be proved first.
        EXPECT_GT(disk.flushes(), 0) << "the flow wrote nothing";
        EXPECT_EQ(disk.flushesOnMain(), 0);
        EXPECT_LT(watchdog->longestSleep(), kFlush);
    }

    // The same object as `mainQueue`, kept under its own type for turn(), reset() and
    // longestSleep().
    std::shared_ptr<MainQueueWatchdog> watchdog;
};

TEST_F(AppModelMainQueue, ADictationIsDeliveredWhileTheMainQueueStaysFree) {
    {
        // The test calls the model directly, not through the queue, so the call is wrapped in a
        // turn to be timed as well. The braces end that turn.
        auto turn = watchdog->turn();
        model->start();
    }
    signInTimed();
    // Filled to the limit, so the dictation below has to push an old entry out.
    fillHistory(HistoryStore::defaultLimit);
    FocusedField after;
    after.processID = 4242;
    desktop->outcome = InsertionOutcome{std::nullopt, FocusedField{}, after};

    // Slowed only after the sign-in and the filling; the reset then drops the times measured up to
    // here, leaving just the flow under test.
    SlowDisk disk(queue, kFlush);
    watchdog->reset();
    {
        auto turn = watchdog->turn();
        ASSERT_TRUE(model->beginDictation());
    }
    ASSERT_TRUE(until([&] { return engine && engine->state().value().isRecording(); }));
    play(Take().silence(0.3).speech().silence(0.5));
    {
        auto turn = watchdog->turn();
        model->finishDictation();
    }
    ASSERT_TRUE(drive([&] { return model->pendingDelivery().has_value(); }));
    {
        auto turn = watchdog->turn();
        model->deliverPending();
    }
    // The operation ID is cleared when the delivery has ended; what it left on the queue is
    // drained before the results are read.
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    queue->runUntilIdle();

    ASSERT_EQ(desktop->pastes.size(), 1u);
    EXPECT_TRUE(endsWithWords(desktop->pastes[0].text, "go forward ten meters"));
    const std::vector<HistoryEntry> entries = account->history().entries();
    // One entry was added to a full history and the count is still the limit, so the oldest made
    // room.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(HistoryStore::defaultLimit));
    EXPECT_EQ(entries[0].text, desktop->pastes[0].text) << "the entry is written before the paste";
    EXPECT_TRUE(account->pending().list(clock->date()).empty());
    expectNoWaitOnTheDisk(disk);
}

TEST_F(AppModelMainQueue, ThePolishKeepsItsEntryWhileTheMainQueueStaysFree) {
    {
        auto turn = watchdog->turn();
        model->start();
    }
    signInTimed();
    fillHistory(HistoryStore::defaultLimit);
    FocusedField field;
    field.processID = 4242;
    field.snapshot.value = std::string("Note: ") + kSelected + ".";
    // "Note: " takes 6 characters, so the selection starts at 6 and its 19 characters cover
    // kSelected without the final full stop.
    field.snapshot.selectionLocation = 6;
    field.snapshot.selectionLength = static_cast<std::int64_t>(std::string(kSelected).size());
    desktop->field->field = field;

    SlowDisk disk(queue, kFlush);
    watchdog->reset();
    {
        auto turn = watchdog->turn();
        ASSERT_TRUE(desktop->press(AppModel::kPolishKeyCode, AppModel::kPolishModifiers));
    }
    ASSERT_TRUE(drive([&] { return !model->operationID().value(); }));

    ASSERT_EQ(desktop->pastes.size(), 1u);
    const std::vector<HistoryEntry> entries = account->history().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].source, "selection-polish");
    EXPECT_EQ(entries[0].heardText, kSelected);
    EXPECT_EQ(entries[0].text, desktop->pastes[0].text);
    EXPECT_EQ(model->lastResult().value(), desktop->pastes[0].text);
    expectNoWaitOnTheDisk(disk);
}

// Signing out of an account with full stores and in again: the old account is closed, the new
// one opened, its recovery looks at the history and its sync runs, all off the main queue.
TEST_F(AppModelMainQueue, AnAccountOverFullStoresOpensWhileTheMainQueueStaysFree) {
    {
        auto turn = watchdog->turn();
        model->start();
    }
    signInTimed();
    fillHistory(HistoryStore::defaultLimit);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(account->dictionary().upsert("Term" + std::to_string(i), ""), std::nullopt);
    }
    account->sync()->enable({"dictionary", "memo"}, true);
    // Pulls made so far are counted first, so the wait below needs a new one from the account
    // opened again.
    const std::size_t pullsBefore = standin().requests(kPull).size();
    const std::string folder = account->folder();

    SlowDisk disk(queue, kFlush);
    watchdog->reset();
    runTimed(session->signOut());
    // The engine must be gone here, or the wait for an engine in signInTimed() would be met at
    // once by the old one.
    ASSERT_EQ(model->engine().value(), nullptr);
    signInTimed();
    // The sync loop's first run, at once.
    ASSERT_TRUE(drive([&] { return standin().requests(kPull).size() > pullsBefore; }));
    ASSERT_TRUE(until([&] { return account->syncStore()->pendingCount() == 0; }));
    queue->runUntilIdle();

    // The same folder shows that the old account's stores were opened again, which gives the two
    // counts below their meaning.
    EXPECT_EQ(account->folder(), folder);
    EXPECT_EQ(account->history().entries().size(),
              static_cast<std::size_t>(HistoryStore::defaultLimit));
    EXPECT_EQ(account->dictionary().terms().size(), 50u);
    expectNoWaitOnTheDisk(disk);
}

}  // namespace
}  // namespace dovra::test
