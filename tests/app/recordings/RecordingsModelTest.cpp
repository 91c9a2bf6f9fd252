// The recordings model's list operations and its one work task, against a stand-in child.

#include "RecordingsModelFixture.hpp"

#include "foundation/CancellationError.hpp"
#include "meetings/RecordingProcessor.hpp"

namespace dovra::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RecordingsModelTest = RecordingsModelFixture;

// Exercises the recordings model without a window: how work ends in a message, which steps it
// shows, what it stores and what it tells the sync side. Tests hand a task to run and wait with
// settle, or drive an edit to its result with ended, then compare the message, the store and the
// double's notes. Several put recordings straight into the store first, so the model's list knows
// of them only after a reload.
Task<void> failing(std::exception_ptr error) {
    // The co_await is what makes this function a coroutine. Without it the exception would leave
    // the call itself instead of ending the task that the model runs.
    const std::stop_token stop = co_await currentStopToken();
    (void)stop;
    std::rethrow_exception(error);
}

TEST_F(RecordingsModelTest, AFailedOperationBecomesTheMessageUnlessQuietOrCancelled) {
    struct Case {
        const char* name;
        bool quiet;
        std::exception_ptr error;
        std::optional<std::string> message;
    };
    // The order matters: the shown case leaves the network message behind, which gives the quiet
    // case something to preserve and the cancelled case something to clear.
    const std::vector<Case> cases = {
        {"shown", false, std::make_exception_ptr(APIError(0, "network")), appText("err.network")},
        {"quiet", true, std::make_exception_ptr(APIError(0, "network")), std::nullopt},
        {"cancelled", false, std::make_exception_ptr(CancellationError()), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A quiet run leaves an earlier message; the others clear it when they start.
        const std::optional<std::string> before = model->message().value();
        ASSERT_TRUE(model->run(c.quiet, failing(c.error)));
        // The task has been accepted but the queue has not been driven yet, so the model already
        // counts as having work.
        EXPECT_TRUE(model->hasWork());
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->message().value(), c.quiet ? before : c.message);
        EXPECT_EQ(model->busyID().value(), std::nullopt);
    }
}

TEST_F(RecordingsModelTest, ATranscriptionOfAnUnknownRecordingStartsAtZeroOfZero) {
    ASSERT_TRUE(model->run(false, model->transcribe("abc", false, false)));
    ASSERT_TRUE(settle());
    ASSERT_FALSE(stepsSeen.empty());
    // Only the first step is pinned. With no recording behind the id there are no parts to count,
    // hence zero of zero.
    EXPECT_EQ(stepsSeen.front(), RecordingsModel::transcribingText(0, 0));
    EXPECT_EQ(model->message().value(), appText("err.generic"));
    EXPECT_THAT(sync->changed, IsEmpty());
}

TEST_F(RecordingsModelTest, MinutesAreMadeWithTheirStepShown) {
    const Recording made =
        store().create("Weekly", RecordingSource::imported, std::nullopt, RecordingState::ready);
    // Written straight into the store, so the minutes have text to work from without a
    // transcription, and theirs is the only step that may appear.
    store().update(made.id, [](Recording& r) { r.transcript = "Alice opened the meeting."; });
    ASSERT_TRUE(model->run(false, model->makeMinutes(made.id, "concise", false)));
    ASSERT_TRUE(settle());
    EXPECT_THAT(stepsSeen, ElementsAre(appText("rec.step.minutes")));
    const Recording done = store().load(made.id).value();
    ASSERT_TRUE(done.minutes);
    EXPECT_NE(done.minutes->text.find("Alice"), std::string::npos);
    EXPECT_EQ(model->message().value(), std::nullopt);
}

TEST_F(RecordingsModelTest, SavingDeletingAndRemovingAudioTellTheSyncSide) {
    const Recording made =
        store().create("Weekly", RecordingSource::imported, std::nullopt, RecordingState::ready);
    EXPECT_TRUE(ended(model->saveTranscript(made.id, "new text")));
    EXPECT_EQ(store().load(made.id)->transcript, "new text");
    // The double adds one entry per call, so matching exactly one id also proves that the change
    // was told once.
    EXPECT_THAT(sync->changed, ElementsAre(made.id));

    ended(model->deleteAudio(made.id));
    EXPECT_TRUE(store().load(made.id)->audioExpired);
    EXPECT_THAT(sync->audioDeleted, ElementsAre(made.id));

    // Never synced, still queued: the sync side decides what to send.
    EXPECT_TRUE(ended(model->deleteRecording(made.id)));
    EXPECT_THAT(sync->deleted, ElementsAre(made.id));
    ASSERT_TRUE(listed());
    EXPECT_THAT(model->rows().value(), IsEmpty());
    EXPECT_EQ(model->message().value(), std::nullopt);
}

TEST_F(RecordingsModelTest, AFailedSaveOrRemovalIsShownAndQueuesNothing) {
    const Recording made =
        store().create("Weekly", RecordingSource::imported, std::nullopt, RecordingState::ready);
    // The recording was stored behind the model's back. The reload gives the list a row, which the
    // refused deletion then has to leave in place.
    model->reload();
    ASSERT_TRUE(until([&] { return model->rows().value().size() == 1; }));

    // The plain runtime_error carries no text meant for the user, so the model falls back to the
    // generic message.
    store().setRemovalForTesting(
        [](const std::filesystem::path&) { throw std::runtime_error("the disk refuses"); });
    EXPECT_FALSE(ended(model->deleteRecording(made.id)));
    EXPECT_EQ(model->message().value(), appText("err.generic"));
    EXPECT_THAT(sync->deleted, IsEmpty());
    ASSERT_TRUE(listed());
    EXPECT_EQ(model->rows().value().size(), 1u);

    // Erasing affects the store for the rest of the test, so the refused deletion had to be
    // checked before this.
    store().markErased();
    EXPECT_FALSE(ended(model->saveTranscript(made.id, "a draft")));
    EXPECT_EQ(model->message().value(), appText("err.account_changed"));
    EXPECT_THAT(sync->changed, IsEmpty());

    // A recording that is gone keeps the draft too, without a message of its own.
    EXPECT_FALSE(ended(model->saveTranscript("0123", "a draft")));
}

TEST_F(RecordingsModelTest, ReloadResumesAnInterruptedJobQuietlyAndRecordingWaitsForIt) {
    standin().setStateDocument("meetings",
                               {{"byPath", {{"transcribe", {{"text", "we agreed on the plan"}}}}}});
    const Recording made = store().create("Weekly", RecordingSource::imported, std::nullopt,
                                          RecordingState::processing);
    store().appendPart(made.id, Bytes(64, 1), 0, 60'000);
    store().update(made.id, [&](Recording& r) {
        RecordingJob job;
        job.mode = RecordingProcessor::transcribeMode;
        job.startedAt = clock->date();
        r.job = job;
    });
    model->setRows({});
    // Plants a message first. A resumption that ran as a shown operation would clear it, and the
    // comparison at the end would notice.
    ASSERT_TRUE(model->run(false, failing(std::make_exception_ptr(APIError(0, "network")))));
    ASSERT_TRUE(settle());
    const std::optional<std::string> shown = model->message().value();

    // The flag latches: once an id has appeared it stays true, so a busy row that came and went is
    // caught too.
    bool busyShown = false;
    Subscription busy = model->busyID().subscribe(
        [&](const std::optional<std::string>& id) { busyShown = busyShown || id.has_value(); });
    model->reload();
    // Waits only for the resumption to begin. Running it to its end here would leave nothing for
    // the press on Record to collide with.
    ASSERT_TRUE(until([&] { return model->hasWork(); }));
    // Record is pressed meanwhile: nothing happens and nothing is said.
    runFlow(model->startRecording());
    EXPECT_FALSE(model->isRecording().value());
    EXPECT_FALSE(lease.isTaken());

    ASSERT_TRUE(settle());
    queue->runUntilIdle();
    EXPECT_EQ(store().load(made.id)->state, RecordingState::ready);
    EXPECT_EQ(store().load(made.id)->transcript, "we agreed on the plan");
    EXPECT_THAT(sync->changed, ElementsAre(made.id));
    EXPECT_EQ(model->message().value(), shown);
    EXPECT_EQ(stepsSeen.back(), appText("rec.step.preparing"));
    EXPECT_FALSE(busyShown);  // no progress row in the list
}

TEST_F(RecordingsModelTest, AnImportAfterTheAccountClosedStoresNothing) {
    // The file is complete before the account closes, so the closed account is the only thing that
    // can stop the import.
    const std::filesystem::path picked = scratch / "late.wav";
    writeWav(picked, Take().speech().samples);
    // The account closes (a sign-out) before the file is taken in: its store writes nothing.
    account->close();
    model->importFile(picked);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(model->message().value(), appText("err.account_changed"));
}

}  // namespace
}  // namespace dovra::test
