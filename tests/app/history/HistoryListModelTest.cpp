// The history list's model over the real account and engine of a signed-in app model (stand-in
// child, manual main queue, virtual time): the search, the jump's target and its highlight, the
// pending rows' buttons, retry, restart and discard, deletion during playback, and an
// unreadable archive with its reset.

#include "tests/app/model/AppModelFixture.hpp"

#include "audio/AACEncoder.hpp"
#include "history/HistoryListModel.hpp"
#include "history/HistoryRowTexts.hpp"
#include "service/DovraAPI.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictationAudioPlayer.hpp"
#include "tests/app/model/HeldAudioOutput.hpp"

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

using Buttons = HistoryListModel::PendingRowButtons;

// The fixture starts each test signed in with no list on screen. A test adds entries or jobs to
// the account first, then calls showList(), then hands in new inputs and waits with settle().
// Unless a test passes another store, the list and the checks made directly on the account look at
// the same history.
class HistoryListModelTest : public AppModelFixture {
protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base SetUp() only returns from that function, so without this check the
        // lines below would run on a fixture that was never set up.
        if (IsSkipped()) return;
        startSignedIn();
        // Jobs stay where the tests put them; the list's own runs bring them to an end.
        account->setAutoRecoveryEnabled(false);
        // The audio archive has to be on before add() passes a sound, since the playback test
        // expects those recordings to be found again by entry id.
        account->history().audio()->setEnabled(true);
        // Entry dates are offsets from this one moment, so their order and distances are fixed
        // whatever the clock does later.
        base = clock->date();
    }

    void TearDown() override {
        if (list) {
            // The list works with the fixture's queue, clock and pool, so it is closed before the
            // base takes those down. It is null when a test made no list or has already dropped
            // it.
            list->close();
            list.reset();
        }
        AppModelFixture::TearDown();
    }

    std::shared_ptr<HistoryStore> store() {
        // This shared pointer points at the history but shares ownership of the account, so the
        // account cannot go away while a list still holds the store.
        return std::shared_ptr<HistoryStore>(account, &account->history());
    }

    // Engine and revision are read at the moment of the call. After the history has changed, a
    // second call therefore carries the new revision, which is how a test plays the host that
    // passes it on.
    HistoryListModel::Inputs inputs(std::optional<HistoryJump> jump = std::nullopt) {
        HistoryListModel::Inputs in;
        in.store = store();
        in.engine = model->engine().value();
        in.revision = model->historyRevision().value();
        in.jump = jump;
        in.jumped = [this] { ++jumpedCalls; };
        return in;
    }

    // A list on screen over the account, its first read done.
    void showList(std::shared_ptr<HistoryStore> over = nullptr) {
        list = HistoryListModel::create(
            ScreenContext{queue, clock, pool, HeldAudioOutput::factory(output)});
        // The observer is attached before the first inputs, so notices from the first read are
        // counted too. A test that wants only later ones must remember the count after showList().
        notices = list->observeChanges([this] { ++noticeCount; });
        HistoryListModel::Inputs in = inputs();
        if (over) in.store = std::move(over);
        list->setInputs(std::move(in));
        list->appear();
        settle();
    }

    // Every read and jump of the list has ended and its notices are out; time stands.
    void settle() {
        // A failed assertion here leaves only this helper, and the calling test goes on. Because
        // the clock is not moved, a jump that is still in its delay remains unfinished after
        // settle().
        ASSERT_TRUE(until([&] { return list->loaded() && !list->isBusy(); }));
        queue->runUntilIdle();
    }

    // Adds straight to the account's store, not through the list. The returned entry carries the
    // id that the checks compare, and without `audio` the store gets empty bytes as the sound.
    HistoryEntry add(const std::string& text, double secondsAfterBase,
                     std::optional<std::string> heard = std::nullopt, bool audio = false) {
        const Bytes sound = audio ? AACEncoder::encode(goForward(), 0.0) : Bytes();
        return account->history().add(text, "dictation",
                                      Date{base.secondsSince2001 + secondsAfterBase}, heard, sound);
    }

    // Keeps the order of the rows, so comparing with a vector checks the sorting as well as the
    // content.
    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (const HistoryEntry& entry : list->entries()) ids.push_back(entry.id);
        return ids;
    }

    // A job as an interrupted take leaves it, made `age` seconds ago.
    PendingJob storeJob(double age, bool sent) {
        // Static, so the clip is encoded once per process and reused by later jobs.
        static const Bytes speech = AACEncoder::encode(goForward(), 0.0);
        const Date made{clock->date().secondsSince2001 - age};
        PendingJob job;
        // The id and createdAt are made from the same moment, so both tell the same age.
        job.requestID = DovraAPI::newRequestID(made);
        job.options = account->voiceOptions(std::nullopt);
        job.sent = sent;
        job.createdAt = made;
        account->pending().save(job, speech);
        return job;
    }

    std::vector<std::string> interruptedIDs() const {
        std::vector<std::string> ids;
        for (const PendingJob& job : list->interrupted()) ids.push_back(job.requestID);
        return ids;
    }

    Date base;
    std::shared_ptr<HeldOutputLog> output = std::make_shared<HeldOutputLog>();
    std::shared_ptr<HistoryListModel> list;
    Subscription notices;
    int noticeCount = 0;
    // Counts the calls of the callback that inputs() installs, over all lists of a test. A test
    // that shows several lists has to set it back to zero itself.
    int jumpedCalls = 0;
};

TEST_F(HistoryListModelTest, TheSearch) {
    const HistoryEntry plain = add("Buy milk and bread", 10);
    const HistoryEntry heard = add("Meeting at noon", 20, "the meeting is at twelve o'clock");
    const HistoryEntry upper = add("CALL THE BANK", 30);
    showList();
    // Newest first: the entries at 30, 20 and 10 seconds. The inner parentheses keep the macro
    // from splitting its arguments at the commas inside the braces.
    ASSERT_EQ(shownIDs(), (std::vector<std::string>{upper.id, heard.id, plain.id}));

    struct Case {
        const char* query;
        std::vector<std::string> ids;
        const char* placeholder;
    };
    // "twelve" stands only in the heard text of the entry shown as "Meeting at noon", so both
    // texts are searched. "  MILK  " finds "Buy milk and bread", so outer spaces and case do not
    // count. Blank input filters nothing, yet its placeholder is still the one for a search; only
    // the truly empty query gives "history.empty".
    const std::vector<Case> cases = {
        {"   \n", {upper.id, heard.id, plain.id}, "history.no_match"},
        {"twelve", {heard.id}, "history.no_match"},
        {"call the", {upper.id}, "history.no_match"},
        {"  MILK  ", {plain.id}, "history.no_match"},
        {"nothing like this", {}, "history.no_match"},
        {"", {upper.id, heard.id, plain.id}, "history.empty"},
    };
    // All queries go to the same list one after another, so each must replace the result of the
    // one before, including the step from no rows back to all three.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        list->setQuery(c.query);
        settle();
        EXPECT_EQ(shownIDs(), c.ids);
        EXPECT_STREQ(list->placeholderKey(), c.placeholder);
    }
}

TEST_F(HistoryListModelTest, SpacesOverAnEmptyHistoryShowNoMatch) {
    showList();
    list->setQuery("   ");
    settle();
    EXPECT_TRUE(list->entries().empty());
    EXPECT_STREQ(list->placeholderKey(), "history.no_match");
}

TEST_F(HistoryListModelTest, AReadThatFindsWhatIsShownSendsNoNotice) {
    add("one", 1);
    showList();
    // Taken after the first read has settled, so just the notices of the repeated inputs and the
    // reload are compared.
    const int before = noticeCount;
    list->setInputs(inputs());
    list->reload();
    settle();
    EXPECT_EQ(noticeCount, before);
}

TEST_F(HistoryListModelTest, JumpTargets) {
    const HistoryEntry oldest = add("oldest", 100);
    const HistoryEntry middle = add("middle", 200);
    const HistoryEntry newest = add("newest", 300);
    const Date at = base;
    auto moment = [&](double seconds) { return Date{at.secondsSince2001 + seconds}; };
    struct Case {
        const char* name;
        HistoryJump jump;
        std::string query;
        std::optional<std::string> target;
    };
    // A known id beats the moment: 1000 alone would pick the newest. Otherwise the latest entry
    // not after the moment is taken, so 250 gives the one at 200, though 300 is equally near, and
    // 301 gives the one at 300. A moment of 5 precedes all three and falls to the oldest, at 100.
    const std::vector<Case> cases = {
        {"a known id", {moment(1000), middle.id, {}}, "", middle.id},
        {"an unknown id falls back to the moment", {moment(250), "gone", {}}, "", middle.id},
        {"a moment alone", HistoryJump::toMoment(moment(301)), "", newest.id},
        {"before every entry: the oldest", HistoryJump::toMoment(moment(5)), "", oldest.id},
        {"the search is cleared first", {moment(1000), oldest.id, {}}, "newest", oldest.id},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own list, so no query, highlight or finished jump carries over from
        // the case before.
        showList();
        if (!c.query.empty()) {
            list->setQuery(c.query);
            settle();
        }
        jumpedCalls = 0;
        list->setInputs(inputs(c.jump));
        settle();
        // settle() lets no time pass, but the highlight comes only after a short wait, so the
        // clock has to be driven until the jump reports itself.
        ASSERT_TRUE(drive([&] { return jumpedCalls == 1; }));
        EXPECT_EQ(list->focusID(), c.target);
        ASSERT_TRUE(list->scrollRequest().has_value());
        EXPECT_EQ(list->scrollRequest()->id, *c.target);
        EXPECT_EQ(list->query(), "");
        // With the query "newest" only one row was left; three rows show that the jump really
        // lifted the filter instead of just emptying the field.
        EXPECT_EQ(list->entries().size(), 3u);
        list->close();
        list.reset();
    }
}

TEST_F(HistoryListModelTest, AJumpIntoAnEmptyHistoryOnlyReportsItself) {
    showList();
    list->setInputs(inputs(HistoryJump::toMoment(base)));
    // The report must come even without a target, because the host clears its jump on it.
    ASSERT_TRUE(drive([&] { return jumpedCalls == 1; }));
    EXPECT_FALSE(list->focusID());
    EXPECT_FALSE(list->scrollRequest());
}

TEST_F(HistoryListModelTest, TheSameMomentTwiceRunsOnceAndTheHighlightLastsTwoAndAHalfSeconds) {
    const HistoryEntry entry = add("the one", 10);
    showList();
    const HistoryJump jump{base, entry.id, {}};
    list->setInputs(inputs(jump));
    settle();
    // The host hands the same jump again before it has cleared it.
    list->setInputs(inputs(jump));
    settle();
    // The rows are loaded, but the 0.15 s wait has not passed, so nothing may be highlighted yet.
    ASSERT_FALSE(list->focusID());
    clock->advance(durationFromSeconds(0.15));
    settle();
    EXPECT_EQ(jumpedCalls, 1);
    EXPECT_EQ(list->focusID(), entry.id);
    // Handed in once more after the jump has run: a finished jump must not start again either.
    list->setInputs(inputs(jump));
    settle();
    EXPECT_EQ(jumpedCalls, 1);

    // The highlight began when the wait ended, and settle() has not moved the clock since. After
    // 2.4 s it still stands; 0.1 s more makes 2.5 s and it is gone.
    clock->advance(durationFromSeconds(2.4));
    queue->runUntilIdle();
    EXPECT_EQ(list->focusID(), entry.id);
    clock->advance(durationFromSeconds(0.1));
    queue->runUntilIdle();
    EXPECT_FALSE(list->focusID());
    EXPECT_EQ(jumpedCalls, 1);
}

TEST_F(HistoryListModelTest, ASecondJumpWithinTheWaitWinsTheHighlight) {
    const HistoryEntry first = add("first", 10);
    const HistoryEntry second = add("second", 20);
    showList();
    list->setInputs(inputs(HistoryJump{base, first.id, {}}));
    settle();
    clock->advance(durationFromSeconds(0.05));
    // The moment differs by one second, which makes this a new jump and not a repeat of the first.
    list->setInputs(inputs(HistoryJump{Date{base.secondsSince2001 + 1}, second.id, {}}));
    // The first run ends its wait at once and finishes; the second waits its own 0.15 s.
    ASSERT_TRUE(until([&] { return jumpedCalls == 1; }));
    EXPECT_EQ(list->focusID(), first.id);
    settle();
    EXPECT_EQ(jumpedCalls, 1);
    clock->advance(durationFromSeconds(0.15));
    settle();
    EXPECT_EQ(jumpedCalls, 2);
    EXPECT_EQ(list->focusID(), second.id);
    // The second highlight starts at 0.05 + 0.15 = 0.20 s, so it ends at 2.70 s. The first started
    // at 0.05 s and would end at 2.55 s. At 2.65 s the second must still stand, which fails if the
    // first one's timer clears whatever is highlighted.
    clock->advance(durationFromSeconds(2.45));
    queue->runUntilIdle();
    EXPECT_EQ(list->focusID(), second.id) << "the highlight counts from its own change";
    clock->advance(durationFromSeconds(0.1));
    queue->runUntilIdle();
    EXPECT_FALSE(list->focusID());
}

// The buttons follow from the arguments alone, so no list is shown. A job 600 s old offers a
// retry, one of 90,000 s (25 hours) a restart.
TEST_F(HistoryListModelTest, PendingRowButtons) {
    const Date now = clock->date();
    PendingJob resumable;
    resumable.requestID = DovraAPI::newRequestID(Date{now.secondsSince2001 - 600});
    resumable.createdAt = Date{now.secondsSince2001 - 600};
    PendingJob old;
    old.requestID = DovraAPI::newRequestID(Date{now.secondsSince2001 - 90'000});
    old.createdAt = Date{now.secondsSince2001 - 90'000};
    const std::optional<std::string> none;
    // This id belongs to neither job: a retry of any row blocks the buttons of the others as well.
    const std::optional<std::string> running = std::string("v1.1.other");
    struct Case {
        const char* name;
        const PendingJob& job;
        std::optional<std::string> retrying;
        bool engineActive;
        Buttons buttons;
    };
    // The age alone decides the action. A running retry turns both flags off, while an active
    // engine turns off only the first, so with both at once both are off.
    const std::vector<Case> cases = {
        {"resumable, idle", resumable, none, false, {Buttons::Action::retry, true, true}},
        {"too old, idle", old, none, false, {Buttons::Action::restart, true, true}},
        {"while one is retried", resumable, running, false, {Buttons::Action::retry, false, false}},
        {"while the engine dictates", old, none, true, {Buttons::Action::restart, false, true}},
        {"both", resumable, running, true, {Buttons::Action::retry, false, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HistoryListModel::pendingRowButtons(c.job, now, c.retrying, c.engineActive),
                  c.buttons)
            << c.name;
    }
}

TEST_F(HistoryListModelTest, ARetryStillPendingFailsAndKeepsTheJob) {
    const PendingJob job = storeJob(600, true);
    // The service keeps answering that the request is still pending, so the retry can neither
    // deliver a text nor learn that the job is over.
    standin().script(
        {{"path", kResultPath},
         {"status", 409},
         {"times", 0},
         {"json",
          {{"error", "voice_request_pending"}, {"state", "uncertain"}, {"retryAfterSeconds", 5}}}});
    showList();
    ASSERT_EQ(interruptedIDs(), std::vector<std::string>{job.requestID});
    list->runPending(job.requestID, false);
    // Set within the call itself, before the queue runs, so the row shows the retry at once.
    EXPECT_EQ(list->retryingID(), job.requestID);
    ASSERT_TRUE(drive([&] { return !list->retryingID(); }));
    settle();
    EXPECT_TRUE(list->pendingFailed());
    EXPECT_EQ(interruptedIDs(), std::vector<std::string>{job.requestID});
    EXPECT_TRUE(list->entries().empty());
}

TEST_F(HistoryListModelTest, ARestartDeliversIntoTheHistory) {
    const PendingJob job = storeJob(90'000, true);
    showList();
    // Makes sure that this age really leads to a restart before the restart flow is tried.
    ASSERT_EQ(HistoryListModel::pendingRowButtons(job, clock->date(), std::nullopt, false).action,
              Buttons::Action::restart);
    // Asking only remembers which job is meant; the work starts with confirmRestart(), which also
    // clears the question.
    list->askRestart(job.requestID);
    EXPECT_EQ(list->restartID(), job.requestID);
    list->confirmRestart();
    EXPECT_FALSE(list->restartID());
    ASSERT_TRUE(drive([&] { return !list->retryingID(); }));
    // The app model counts the new entry; the host hands the revision on.
    list->setInputs(inputs());
    settle();
    EXPECT_FALSE(list->pendingFailed());
    EXPECT_TRUE(list->interrupted().empty());
    ASSERT_EQ(list->entries().size(), 1u);
    EXPECT_NE(list->entries()[0].text.find("forward"), std::string::npos);
}

TEST_F(HistoryListModelTest, ADiscardDuringARecoveryPassChangesNothing) {
    const PendingJob first = storeJob(900, false);
    const PendingJob second = storeJob(600, false);
    // Holding the finish request keeps the first retry under way for as long as the test needs.
    // The discard is tried only once the request has arrived there.
    standin().script({{"path", kFinishPath}, {"then", "serve"}, {"hold", true}});
    showList();
    list->runPending(first.requestID, false);
    ASSERT_TRUE(until([&] { return standin().held(kFinishPath) == 1; }));
    list->askDiscard(second.requestID);
    list->confirmDiscard();
    EXPECT_FALSE(list->discardID());
    EXPECT_TRUE(list->isBusy()) << "the retry counts as work";
    standin().release(kFinishPath);
    ASSERT_TRUE(drive([&] { return !list->retryingID(); }));
    settle();
    EXPECT_FALSE(list->pendingFailed());
    // The first job was delivered and is gone. The second is still there, so the discard confirmed
    // during the retry was dropped, not put off until later.
    EXPECT_EQ(interruptedIDs(), std::vector<std::string>{second.requestID});

    // The same discard takes effect now that no retry is running.
    list->askDiscard(second.requestID);
    list->confirmDiscard();
    settle();
    EXPECT_TRUE(list->interrupted().empty());
}

// New inputs handed in before the flows' first step: each acts on the store or engine of its
// call, and a retry without an engine now neither crashes nor hangs.
TEST_F(HistoryListModelTest, FlowsKeepTheStoreAndEngineOfTheirCall) {
    const HistoryEntry gone = add("gone", 10);
    const PendingJob job = storeJob(600, true);
    standin().script(
        {{"path", kResultPath},
         {"status", 409},
         {"times", 0},
         {"json",
          {{"error", "voice_request_pending"}, {"state", "uncertain"}, {"retryAfterSeconds", 5}}}});
    showList();
    std::filesystem::create_directories(scratch / "other");
    HistoryListModel::Inputs other = inputs();
    other.store = std::make_shared<HistoryStore>(scratch / "other", box);
    other.engine = nullptr;

    // There is no settle() between these calls: both flows are started, but the inputs are swapped
    // before the queue gets to run them.
    list->deleteEntry(gone);
    list->runPending(job.requestID, false);
    list->setInputs(std::move(other));
    EXPECT_TRUE(list->isBusy());
    ASSERT_TRUE(drive([&] { return !list->retryingID(); }));
    settle();
    EXPECT_TRUE(list->pendingFailed());
    // Asks the account's history directly, since the list now shows the other store, where an
    // empty result would prove nothing.
    EXPECT_TRUE(account->history().entries().empty()) << "removed from the store it was shown in";
}

TEST_F(HistoryListModelTest, DeletingThePlayingEntryStopsIt) {
    const HistoryEntry keep = add("keep", 10, std::nullopt, true);
    const HistoryEntry playing = add("playing", 20, std::nullopt, true);
    add("no audio", 30);
    showList();
    EXPECT_EQ(list->withAudio(), (std::set<std::string>{keep.id, playing.id}));
    list->play(playing.id);
    ASSERT_TRUE(until([&] { return list->player()->playingID().value() == playing.id; }));
    list->deleteEntry(playing);
    // Checked before settle(), so the stop has to happen inside deleteEntry() and not in the work
    // it queues.
    EXPECT_FALSE(list->player()->playingID().value()) << "stopped before the removal";
    settle();
    std::vector<std::string> left = shownIDs();
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(std::count(left.begin(), left.end(), playing.id), 0);
    // The recording goes together with its entry; the one of the other entry stays.
    EXPECT_FALSE(account->history().audio()->hasAudio(playing.id));
    EXPECT_EQ(list->withAudio(), std::set<std::string>{keep.id});
}

TEST_F(HistoryListModelTest, AnUnreadableArchiveShowsOnlyTheBannerUntilItIsReset) {
    const std::filesystem::path folder = scratch / "sealed-test";
    std::filesystem::create_directories(folder);
    {
        // The stream lives in its own block, so the file is closed and fully written before a
        // store is opened on it.
        std::ofstream out(folder / HistoryStore::fileName, std::ios::binary);
        out << "not a sealed history";
    }
    auto unreadable = std::make_shared<HistoryStore>(folder, box);
    // The job belongs to the account, not to the unreadable folder, so the reset does not touch it
    // and the list shows it afterwards.
    storeJob(600, true);
    showList(unreadable);
    EXPECT_TRUE(list->needsRecovery());
    EXPECT_TRUE(list->entries().empty());
    EXPECT_EQ(list->unreadableFile(), folder / HistoryStore::fileName);
    EXPECT_FALSE(list->backupURL());

    list->setConfirmReset(true);
    EXPECT_TRUE(list->confirmReset());
    list->resetArchive();
    EXPECT_FALSE(list->confirmReset());
    settle();
    // After the backup is reported, another settle() follows so that the checks see the list's
    // state once its work has ended.
    ASSERT_TRUE(until([&] { return list->backupURL().has_value(); }));
    settle();
    EXPECT_FALSE(list->needsRecovery());
    EXPECT_FALSE(list->recoveryFailed());
    EXPECT_EQ(list->interrupted().size(), 1u);
    std::ifstream copy(*list->backupURL(), std::ios::binary);
    const std::string copied((std::istreambuf_iterator<char>(copy)), {});
    // The backup must hold the old file byte for byte, since the reset puts a fresh archive in its
    // place.
    EXPECT_EQ(copied, "not a sealed history");
}

TEST_F(HistoryListModelTest, AResetThatCannotWriteSaysSo) {
    const std::filesystem::path folder = scratch / "sealed-test";
    std::filesystem::create_directories(folder);
    {
        std::ofstream out(folder / HistoryStore::fileName, std::ios::binary);
        out << "not a sealed history";
    }
    auto unreadable = std::make_shared<HistoryStore>(folder, box);
    showList(unreadable);
    ASSERT_TRUE(list->needsRecovery());
    // A folder now stands where the fresh archive goes (modes would not stop root).
    std::filesystem::remove(folder / HistoryStore::fileName);
    // The inner folder keeps the blocking one from being empty, so a plain remove cannot clear it
    // out of the way. It is put there only after the list has met the unreadable file.
    std::filesystem::create_directories(folder / HistoryStore::fileName / "occupied");
    list->resetArchive();
    ASSERT_TRUE(until([&] { return list->recoveryFailed(); }));
    settle();
    // A failed reset leaves the list in recovery and names no backup, so the banner stays and the
    // reset can be tried again.
    EXPECT_TRUE(list->needsRecovery());
    EXPECT_FALSE(list->backupURL());
}

}  // namespace
}  // namespace dovra::test
