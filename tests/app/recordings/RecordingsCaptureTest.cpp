// Meeting capture and import through the recordings model, against a stand-in child.

#include "RecordingsModelFixture.hpp"

#include "desktop/LockSleepWatcher.hpp"
#include "recordings/RecordingDates.hpp"

#include <cstdlib>

namespace dovra::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using RecordingsCaptureTest = RecordingsModelFixture;

TEST_F(RecordingsCaptureTest, ACaptureIsSavedAndTranscribedAfterTheLeaseIsBack) {
    // Starts as true so that the final check also fails if no busy id is ever published.
    bool leaseHeldWhileSaving = true;
    Subscription busy = model->busyID().subscribe([&](const std::optional<std::string>& id) {
        if (id) leaseHeldWhileSaving = lease.isTaken();
    });
    startCapture();
    play(meeting());
    EXPECT_GE(model->recordingSeconds().value(), 6.0);

    model->stopRecording();
    EXPECT_FALSE(model->isRecording().value());
    // Saving counts as work from the moment of the stop, before the queue has run.
    EXPECT_TRUE(model->hasWork());
    ASSERT_TRUE(settle());

    const Recording recording = only();
    EXPECT_EQ(recording.source, RecordingSource::recording);
    EXPECT_EQ(recording.state, RecordingState::ready);
    EXPECT_EQ(recording.title, RecordingDates::takeTitle(recording.createdAt, "en_US"));
    EXPECT_THAT(dovra::test::spoken(recording.transcript), HasSubstr("go forward ten meters"));
    const auto parts = static_cast<int>(recording.parts.size());
    ASSERT_GE(parts, 1);
    // The step first shows 0 of all the parts, then the processor's counts.
    EXPECT_THAT(stepsSeen, ElementsAre(appText("rec.step.preparing"),
                                       RecordingsModel::transcribingText(0, parts),
                                       RecordingsModel::transcribingText(parts, parts)));
    // The lease was already back when the saving announced its id, so another user of the
    // microphone need not wait for the transcription.
    EXPECT_FALSE(leaseHeldWhileSaving);
    EXPECT_FALSE(lease.isTaken());
    EXPECT_FALSE(model->captureID());
    EXPECT_EQ(model->busyID().value(), std::nullopt);
    EXPECT_EQ(model->stepText().value(), "");
    EXPECT_EQ(model->message().value(), std::nullopt);
    EXPECT_EQ(model->rows().value(), stored());
    // One change is reported for the finished recording, not one for each step or part.
    EXPECT_THAT(sync->changed, ElementsAre(recording.id));
    EXPECT_THAT(temporaries("dovra-rec-"), IsEmpty());
}

TEST_F(RecordingsCaptureTest, RecordPressedTwiceStartsOneCapture) {
    microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    // Keeps the permission question open, so the second press arrives while the first is suspended
    // on it.
    microphone->holdAccess();
    auto first = spawnMain(*queue, model->startRecording());
    auto second = spawnMain(*queue, model->startRecording());
    // The second press must finish while the first still waits; it is dropped silently, without
    // the message for a busy input.
    ASSERT_TRUE(until([&] { return microphone->isAsking() && second.isDone(); }));
    EXPECT_FALSE(first.isDone());
    EXPECT_EQ(model->message().value(), std::nullopt);

    microphone->releaseAccess();
    ASSERT_TRUE(until([&] { return first.isDone(); }));
    EXPECT_TRUE(model->isRecording().value());
    EXPECT_EQ(microphone->fake->starts(), 1);
    EXPECT_EQ(microphone->fake->accessRequests(), 1);
    // Ends the capture that the first press started, so the test does not leave one running.
    model->discardRecording();
}

TEST_F(RecordingsCaptureTest, ATakeStopsItselfAtTheHourAndIsSaved) {
    startCapture();
    play(meeting());
    // The limit of 70 minutes ends the loop even if the take never stops itself; the queue runs
    // after each step so the model can notice the new time.
    for (int minute = 0; minute < 70 && model->isRecording().value(); ++minute) {
        clock->advance(std::chrono::seconds(60));
        queue->runUntilIdle();
    }
    EXPECT_FALSE(model->isRecording().value());
    EXPECT_GE(model->recordingSeconds().value(), 3600.0);
    // The clock moves in steps of 60 s, so the hour may be noticed up to one step late: 3600 + 60,
    // with a second to spare.
    EXPECT_LT(model->recordingSeconds().value(), 3661.0);
    ASSERT_TRUE(settle());
    EXPECT_EQ(only().state, RecordingState::ready);
    EXPECT_FALSE(lease.isTaken());
}

TEST_F(RecordingsCaptureTest, ALockOrSleepDuringACaptureSavesIt) {
    for (const char* notice : {kScreenLockedNotification, kWillSleepNotification}) {
        SCOPED_TRACE(notice);
        // The first pass leaves its recording in the store, so the second is checked against the
        // count before it and not against one.
        const std::size_t before = stored().size();
        startCapture();
        play(meeting());
        notices.post(notice, nullptr);
        queue->runUntilIdle();
        EXPECT_FALSE(model->isRecording().value());
        ASSERT_TRUE(settle());
        EXPECT_EQ(stored().size(), before + 1);
        EXPECT_EQ(stored().front().state, RecordingState::ready);
        EXPECT_FALSE(lease.isTaken());
    }
}

TEST_F(RecordingsCaptureTest, ALockWhilePermissionIsAskedGivesTheLeaseBackAndStartsNothing) {
    microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    microphone->holdAccess();
    auto starting = spawnMain(*queue, model->startRecording());
    ASSERT_TRUE(until([&] { return microphone->isAsking(); }));
    // The lease is taken before the permission is asked, which is why a lock at this point has
    // something to give back.
    EXPECT_TRUE(lease.isTaken());

    notices.post(kScreenLockedNotification, nullptr);
    queue->runUntilIdle();
    // Released by the lock itself, while the permission question is still unanswered.
    EXPECT_FALSE(lease.isTaken());
    EXPECT_FALSE(model->captureID());

    // The late answer lets the suspended start go on; it has to see that its capture was called
    // off and must not open the microphone.
    microphone->releaseAccess();
    ASSERT_TRUE(until([&] { return starting.isDone(); }));
    EXPECT_FALSE(model->isRecording().value());
    EXPECT_EQ(microphone->fake->starts(), 0);
    EXPECT_FALSE(lease.isTaken());
    EXPECT_EQ(model->message().value(), std::nullopt);
}

TEST_F(RecordingsCaptureTest, ShortAndSilentTakesAreDropped) {
    // A take that should not be stored, with the message expected for it; no message means that it
    // is dropped silently.
    struct Case {
        const char* name;
        Take take;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"a quarter second", Take().tone(12), std::nullopt},  // one tap buffer: 0.256 s
        {"three silent seconds", Take().silence(3.0), appText("rec.silent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCapture();
        play(c.take);
        model->stopRecording();
        ASSERT_TRUE(settle());
        EXPECT_THAT(stored(), IsEmpty());
        EXPECT_EQ(model->message().value(), c.message);
        EXPECT_FALSE(lease.isTaken());
        EXPECT_THAT(temporaries("dovra-rec-"), IsEmpty());
    }
}

TEST_F(RecordingsCaptureTest, DiscardStoresNothingAndFreesTheLeaseAtOnce) {
    startCapture();
    play(meeting());
    model->discardRecording();
    EXPECT_FALSE(model->isRecording().value());
    // Checked before the queue is run, so the release has to happen within the discard call
    // itself.
    EXPECT_FALSE(lease.isTaken());
    EXPECT_FALSE(model->hasWork());
    // A dictation can take the microphone right away.
    const Uuid dictation = Uuid::random();
    EXPECT_TRUE(lease.acquire(dictation));
    lease.release(dictation);
    // Gives any saving that was queued by mistake the chance to run before the store is checked.
    queue->runUntilIdle();
    EXPECT_THAT(stored(), IsEmpty());
}

TEST_F(RecordingsCaptureTest, RefusalsBeforeTheTakeLeaveTheLeaseFree) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message;
        // True just where the test itself holds the lease as the dictation; a refused start must
        // not release a lease it does not own.
        bool leaseStaysTaken;
    };
    const Uuid dictation = Uuid::random();
    const std::vector<Case> cases = {
        {"input busy", [&] { lease.acquire(dictation); }, "mac.input.busy", true},
        {"permission denied",
         [&] { microphone->fake->setAuthorization(MicrophoneAuthorization::denied); },
         "rec.mic_denied", false},
        // Both of the recorder's attempts fail.
        {"microphone fails", [&] { microphone->failingOpens = 2; }, "rec.mic_failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        runFlow(model->startRecording());
        EXPECT_FALSE(model->isRecording().value());
        EXPECT_EQ(model->message().value(), appText(c.message));
        EXPECT_FALSE(model->captureID());
        EXPECT_EQ(lease.isTaken(), c.leaseStaysTaken);
        // Undoes all three arrangements after each case, whichever one was made, so none of them
        // carries over into the next.
        lease.release(dictation);
        microphone->fake->setAuthorization(MicrophoneAuthorization::authorized);
        microphone->failingOpens = 0;
    }
}

TEST_F(RecordingsCaptureTest, ImportsAreTitledByTheFileNameAndTheirCopyRemoved) {
    struct Case {
        const char* file;
        std::string title;
    };
    // The second name is nothing but a leading dot and letters, which leaves no usable title, so
    // the untitled text stands in.
    const std::vector<Case> cases = {{"meeting.MP3", "meeting"}, {".mp3", appText("rec.untitled")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path picked = scratch / c.file;
        // Writes WAV data under an MP3 name, so the import has to succeed although the extension
        // does not match the content.
        writeWav(picked, Take().silence(0.3).speech().silence(0.3).samples);
        model->importFile(picked);
        EXPECT_TRUE(model->hasWork());
        ASSERT_TRUE(settle());
        const RecordingSummary row = stored().front();
        EXPECT_EQ(row.title, c.title);
        EXPECT_EQ(row.source, RecordingSource::imported);
        EXPECT_EQ(row.state, RecordingState::ready);
        EXPECT_TRUE(std::filesystem::exists(picked));  // the user's file stays
        EXPECT_THAT(temporaries("dovra-import-"), IsEmpty());
        // Empties the store again, so the front row in the next pass is that pass's own import.
        EXPECT_TRUE(ended(model->deleteRecording(row.id)));
    }
}

TEST_F(RecordingsCaptureTest, AnImportThatCannotBeReadIsRefused) {
    // One path does not exist and the other is a folder: both exist to fail at reading the picked
    // file, before any audio is looked at.
    for (const std::filesystem::path& unreadable : {scratch / "missing.wav", scratch.path()}) {
        SCOPED_TRACE(unreadable.filename().string());
        model->importFile(unreadable);
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->message().value(), appText("rec.import_failed"));
        EXPECT_THAT(stored(), IsEmpty());
        EXPECT_THAT(temporaries("dovra-import-"), IsEmpty());
    }

    const std::filesystem::path text = scratch / "notes.m4a";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // import starts.
    std::ofstream(text) << "not audio";
    model->importFile(text);
    ASSERT_TRUE(settle());
    // Unlike the paths above, this file can be read, and the refusal comes from its content; hence
    // the different message.
    EXPECT_EQ(model->message().value(),
              userMessage(std::make_exception_ptr(APIError(400, "unsupported_audio"))));
    EXPECT_THAT(stored(), IsEmpty());
    EXPECT_THAT(temporaries("dovra-import-"), IsEmpty());
}

TEST_F(RecordingsCaptureTest, AFiveHourFileIsRefusedAsTooLargeAndRemovedAgain) {
    // The name contains a space, which is why the command below puts the path in quotes.
    const std::filesystem::path file = scratch / "five hours.flac";
    const std::string command =
        "sox -q -n -r 1000 -c 1 -b 16 '" + file.string() + "' trim 0 18000 2>/dev/null";
    // Generates 18000 s, which is five hours, of silent mono at 1000 Hz, a low rate that keeps the
    // file small. It needs sox on the machine; without it the test stops here.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Records the highest number of rows ever published, because the row is gone again by the time
    // the final state can be read.
    std::size_t mostRows = 0;
    Subscription watching = model->rows().subscribe([&](const std::vector<RecordingSummary>& rows) {
        mostRows = std::max(mostRows, rows.size());
    });
    model->importFile(file);
    ASSERT_TRUE(settle());
    EXPECT_EQ(mostRows, 1u);  // shown briefly
    EXPECT_THAT(model->rows().value(), IsEmpty());
    EXPECT_THAT(stored(), IsEmpty());
    EXPECT_EQ(model->message().value(),
              userMessage(std::make_exception_ptr(APIError(400, "audio_too_large"))));
    EXPECT_THAT(temporaries("dovra-import-"), IsEmpty());
}

// --- the mends --------------------------------------------------------------------------------

TEST_F(RecordingsCaptureTest, StoppingTheWorkDoesNotCutATakesSplitButDoesAnImports) {
    startCapture();
    play(meeting());
    model->stopRecording();
    // Comes right after the stop, before the queue has run, so the cancellation meets the take
    // while it is still to be split and stored.
    model->cancelWork();
    ASSERT_TRUE(settle());
    const Recording take = only();
    EXPECT_FALSE(take.parts.empty());
    // The audio is kept and just the transcription is given up: the recording has its parts but is
    // marked as failed, with the reason in lastError.
    EXPECT_EQ(take.state, RecordingState::failed);
    EXPECT_EQ(take.lastError, "cancelled");
    EXPECT_FALSE(take.job);
    EXPECT_EQ(model->message().value(), std::nullopt);
    EXPECT_FALSE(lease.isTaken());

    const std::filesystem::path picked = scratch / "import.wav";
    writeWav(picked, Take().speech().samples);
    model->importFile(picked);
    model->cancelWork();
    ASSERT_TRUE(settle());
    // Still one, the take from above: the cancelled import left no recording behind.
    EXPECT_EQ(stored().size(), 1u);
    EXPECT_THAT(temporaries("dovra-import-"), IsEmpty());
}

TEST_F(RecordingsCaptureTest, ATakeWhosePartIsRefusedKeepsThePartsStoredSoFar) {
    // The second part's file cannot be written: a folder stands where it goes.
    Subscription blocking = model->busyID().subscribe([&](const std::optional<std::string>& id) {
        // The id is published before the second part is written, which leaves time to occupy its
        // path. The inner folder keeps the obstacle from being empty, so it cannot simply be
        // replaced.
        if (id) {
            std::filesystem::create_directories(store().root() / *id /
                                                RecordingStore::partFileName(1) / "in-the-way");
        }
    });
    startCapture();
    // Speech and pauses are added until the take lasts at least 85 s, long enough to be split into
    // more than one part.
    Take long_;
    while (long_.seconds() < 85) long_.speech().silence(1.5);
    play(long_);
    model->stopRecording();
    ASSERT_TRUE(settle());
    const Recording take = only();
    // Part 0 was stored before the failure at part 1 and survives it.
    EXPECT_EQ(take.parts.size(), 1u);
    EXPECT_EQ(take.state, RecordingState::failed);
    EXPECT_EQ(take.lastError, "failed");
    EXPECT_EQ(model->message().value(), appText("err.generic"));
    EXPECT_FALSE(lease.isTaken());
}

TEST_F(RecordingsCaptureTest, ReleasingTheModelDuringACaptureSavesTheTake) {
    startCapture();
    play(meeting());
    std::weak_ptr<RecordingsModel> weak = model;
    // The fixture's subscription goes together with its model pointer, so what remains could only
    // be held by the model's own work.
    steps.reset();
    model.reset();
    // Expires at once, so the saving that follows must run without keeping the model alive.
    EXPECT_TRUE(weak.expired());
    // Watches the lease, the store and the sync, since there is no model left to ask whether the
    // work is done.
    ASSERT_TRUE(drive([&] {
        const auto rows = stored();
        return !lease.isTaken() && rows.size() == 1 && !sync->changed.empty();
    }));
    EXPECT_EQ(only().state, RecordingState::ready);
    EXPECT_THAT(sync->changed, ElementsAre(only().id));
}

TEST_F(RecordingsCaptureTest, ReleasingTheModelWhilePermissionIsAskedGivesTheLeaseBack) {
    microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    microphone->holdAccess();
    auto starting = spawnMain(*queue, model->startRecording());
    ASSERT_TRUE(until([&] { return microphone->isAsking(); }));
    steps.reset();
    model.reset();
    // Given back by the release itself, before the permission question is answered.
    EXPECT_FALSE(lease.isTaken());
    microphone->releaseAccess();
    // The suspended start outlives its model and still has to run to its end without touching it
    // or the microphone.
    ASSERT_TRUE(until([&] { return starting.isDone(); }));
    EXPECT_EQ(microphone->fake->starts(), 0);
    EXPECT_FALSE(lease.isTaken());
}

TEST_F(RecordingsCaptureTest, NothingElseStartsWhileACaptureStartsRunsOrStops) {
    const std::filesystem::path picked = scratch / "import.wav";
    writeWav(picked, Take().speech().samples);
    startCapture();
    play(meeting());
    bool ran = false;
    // Takes the flag as a parameter and not as a capture: a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object.
    auto other = [](bool* flag) -> Task<void> {
        *flag = true;
        co_return;
    };
    EXPECT_FALSE(model->run(false, other(&ran)));
    model->importFile(picked);
    // A running capture does not count as work, so a true value here would mean that the import
    // was accepted.
    EXPECT_FALSE(model->hasWork());

    model->stopRecording();
    // Covers the time between the stop and the end of the saving, when the capture is over but its
    // recording is not yet complete.
    EXPECT_FALSE(model->run(false, other(&ran)));
    model->importFile(picked);
    ASSERT_TRUE(settle());
    // Runs anything that was merely postponed, so a refused task or import that was queued after
    // all would show in the checks below.
    queue->runUntilIdle();
    EXPECT_FALSE(ran);
    const Recording take = only();
    EXPECT_EQ(take.source, RecordingSource::recording);
    EXPECT_EQ(take.state, RecordingState::ready);
    EXPECT_EQ(model->busyID().value(), std::nullopt);
    EXPECT_EQ(model->stepText().value(), "");
}

}  // namespace
}  // namespace dovra::test
