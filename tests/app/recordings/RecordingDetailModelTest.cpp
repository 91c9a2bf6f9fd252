// One recording's detail state over the shared recordings model, against a stand-in child: what
// the screen shows of each kind of recording, the steps it hands the model, the edit that
// outlives reloads, the player that stops before its audio goes, and the exports.

#include "RecordingDetailFixture.hpp"

#include "foundation/Localization.hpp"
#include "usage/UsageLabels.hpp"

#include <chrono>

namespace dovra::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using RecordingDetailModelTest = RecordingDetailFixture;
using Tab = RecordingDetailModel::Tab;

// 24 × 60 × 60 × 1000 ms. The job notice test puts its request ages one minute either side of it:
// 86,460,000 ms counts as expired, 86,340,000 ms can still be resumed.
constexpr std::int64_t kDayMs = 86'400'000;

// A download step that notes the recording it was given.
Task<void> notedDownload(std::shared_ptr<std::vector<std::string>> noted, std::string id) {
    // The only coroutine keyword in the body, so this line is what makes the function a coroutine;
    // the token itself goes unused. Both parameters are taken by value so the coroutine keeps its
    // own copies, however late it runs.
    const std::stop_token stop = co_await currentStopToken();
    (void)stop;
    noted->push_back(std::move(id));
}

// The draft is put through three events in turn: a step on another recording, a step on its own
// recording, and a save that is refused. Only a successful save makes the edit and the stored
// transcript the same again.
TEST_F(RecordingDetailModelTest, AnEditOutlivesTheReloadsOfAnotherRecordingsStepAndAFailedSave) {
    standin().setStateDocument("meetings", {{"byPath", {{"minutes", {{"text", "Minutes."}}}}}});
    const Recording mine = textRecording("Mine", "as heard", "as heard");
    const Recording other = textRecording("Other", "Alice opened.", "Alice opened.");
    auto detail = openDetail(mine.id);
    EXPECT_EQ(detail->draft(), "as heard");
    EXPECT_FALSE(detail->canSave());

    detail->setDraft("as heard, and corrected");
    ASSERT_TRUE(model->run(false, model->makeMinutes(other.id, "concise", false)));
    // Waiting for the busy id shows that the step really is under way on the other recording, so
    // the edit is held against a model that is at work.
    ASSERT_TRUE(until([&] { return model->busyID().value() == other.id; }));
    ASSERT_TRUE(settle());
    queue->runUntilIdle();
    // Without this check the draft would also survive a step that never ran, and the expectations
    // below would prove nothing.
    ASSERT_TRUE(store().load(other.id)->minutes.has_value()) << "the other step ran";
    EXPECT_EQ(detail->draft(), "as heard, and corrected");
    EXPECT_TRUE(detail->canSave());

    // An untouched draft follows what the store holds at the next reload.
    auto untouched = openDetail(other.id);
    // Written straight to the store, so the open detail has no part in the change. The minutes
    // step that follows is what brings about a reload; it runs on the edited recording this time,
    // so that draft must also outlive a step on its own recording.
    store().update(other.id, [](Recording& r) { r.transcript = "Alice opened the meeting."; });
    ASSERT_TRUE(model->run(false, model->makeMinutes(mine.id, "concise", false)));
    ASSERT_TRUE(settle());
    queue->runUntilIdle();
    EXPECT_EQ(untouched->draft(), "Alice opened the meeting.");
    EXPECT_EQ(detail->draft(), "as heard, and corrected");

    // Saved: stored, and the draft is the store's again.
    EXPECT_TRUE(ended(detail->save()));
    // After the save the draft equals the stored transcript, so there is nothing to save. The
    // transcript now differs from the original "as heard", which is what makes revert available.
    EXPECT_EQ(store().load(mine.id)->transcript, "as heard, and corrected");
    EXPECT_FALSE(detail->canSave());
    EXPECT_TRUE(detail->showsRevert());

    // A save the store refuses keeps the edit and says why.
    detail->setDraft("a second edit");
    // From here on the store refuses the save, so this has to stay the last part of the test. The
    // reason is read from the model's message, not from the detail.
    store().markErased();
    EXPECT_FALSE(ended(detail->save()));
    EXPECT_EQ(detail->draft(), "a second edit");
    EXPECT_TRUE(detail->canSave());
    EXPECT_EQ(model->message().value(), appText("err.account_changed"));
}

// Each row is a stored recording and what its detail derives on opening. A stored transcript is
// the draft; without one, the part texts are joined by line breaks.
TEST_F(RecordingDetailModelTest, TheDraftRevertAndTabsFollowTheRecordingsTexts) {
    struct Case {
        const char* name;
        std::string original;
        std::string transcript;
        std::vector<std::string> partTexts;
        std::string draft;
        bool canSave;
        bool revert;
        bool hasTranscript;
    };
    // In the first row the empty second text is left out, giving "first part\nthird part" with no
    // blank line between. That draft differs from the empty stored transcript, so it can be saved
    // at once. Revert needs an original that differs from the transcript: "typed" over an empty
    // original offers none.
    const std::vector<Case> cases = {
        {"part texts only",
         "",
         "",
         {"first part", "", "third part"},
         "first part\nthird part",
         true,
         false,
         true},
        {"nothing heard", "", "", {}, "", false, false, false},
        {"edited", "as heard", "as edited", {}, "as edited", false, true, true},
        {"unchanged", "as heard", "as heard", {}, "as heard", false, false, true},
        {"no original", "", "typed", {}, "typed", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording made = textRecording(c.name, c.original, c.transcript);
        for (std::size_t i = 0; i < c.partTexts.size(); ++i) {
            // Parts are addressed by the order they were added, so part i must exist before its
            // text is set. They start at 0, 1000 and 2000 ms; the 64 bytes are filler, since only
            // the texts matter here.
            store().appendPart(made.id, Bytes(64, 1), static_cast<std::int64_t>(i) * 1000, 1000);
            store().updatePart(made.id, static_cast<int>(i),
                               [&](RecordingPart& part) { part.text = c.partTexts[i]; });
        }
        auto detail = openDetail(made.id);
        EXPECT_EQ(detail->tab(), Tab::transcript);
        EXPECT_EQ(detail->draft(), c.draft);
        EXPECT_EQ(detail->canSave(), c.canSave);
        EXPECT_EQ(detail->showsRevert(), c.revert);
        EXPECT_EQ(detail->recording()->hasTranscript(), c.hasTranscript);
        if (c.revert) {
            // Revert changes the draft alone: "as edited" becomes "as heard" on the screen while
            // the store keeps "as edited" until a save.
            detail->revert();
            EXPECT_EQ(detail->draft(), c.original);
            EXPECT_EQ(store().load(made.id)->transcript, c.transcript) << "nothing stored";
        }
    }

    // An id the store does not hold still opens and finishes its read. It ends with no recording,
    // an empty title and no exports, so callers must check the recording before using it.
    auto gone = openDetail("0123abcd");
    EXPECT_FALSE(gone->recording().has_value());
    EXPECT_EQ(gone->title(), "");
    EXPECT_TRUE(gone->exportEntries().empty());
}

// The age of a request is carried in its id, which the fixture builds from the clock. The second
// half tells apart a model busy elsewhere, which only holds the buttons back, from one busy on
// this recording, which also hides the notice.
TEST_F(RecordingDetailModelTest, TheJobNoticeByTheAgeOfItsRequestsAndWhoIsBusy) {
    struct Case {
        const char* name;
        std::int64_t ageMs;
        RecordingRecovery recovery;
    };
    for (const Case& c : {Case{"older than a day", kDayMs + 60'000, RecordingRecovery::expired},
                          Case{"younger", kDayMs - 60'000, RecordingRecovery::resume}}) {
        SCOPED_TRACE(c.name);
        // The stored error "network" is what the notice has to turn into the localized
        // "err.network" text.
        const Recording made = interruptedRecording(c.ageMs, "network");
        auto detail = openDetail(made.id);
        EXPECT_TRUE(detail->showsJobNotice());
        EXPECT_EQ(detail->recovery(), c.recovery);
        EXPECT_EQ(detail->jobMessage(), appText("err.network"));
        EXPECT_FALSE(detail->showsAudioActions()) << "a job waits";
    }

    // The model works on another recording: the notice stays, the step buttons wait.
    standin().setStateDocument("meetings", {{"byPath", {{"minutes", {{"text", "Minutes."}}}}}});
    // A negative age leaves the part without a request id, so no request has an age here. The job
    // alone is enough for the notice to show.
    const Recording waiting = interruptedRecording(-1);
    const Recording other = textRecording("Other", "Alice opened.", "Alice opened.");
    auto detail = openDetail(waiting.id);
    ASSERT_TRUE(model->run(false, model->makeMinutes(other.id, "concise", false)));
    // The checks below hold only while the step runs, so the test first waits until the model
    // names the other recording as busy.
    ASSERT_TRUE(until([&] { return model->busyID().value() == other.id; }));
    EXPECT_TRUE(detail->showsJobNotice());
    EXPECT_FALSE(detail->isBusyHere());
    EXPECT_TRUE(detail->isBusy());
    EXPECT_FALSE(detail->canMakeMinutes());
    // Resume finds the model working and starts nothing.
    detail->resume();
    // Lets the minutes step finish. The waiting job must still be stored afterwards: a resume that
    // comes while the model works is dropped, and it must not use up the job.
    ASSERT_TRUE(settle());
    queue->runUntilIdle();
    EXPECT_TRUE(store().load(waiting.id)->job.has_value());

    // On this recording: the notice gives way to the header's step.
    standin().setStateDocument("meetings", {{"byPath", {{"transcribe", {{"text", "we agreed"}}}}}});
    // The same call as before, but the model is idle now, so it starts the job and the busy id
    // becomes this recording's.
    detail->resume();
    ASSERT_TRUE(until([&] { return model->busyID().value() == waiting.id; }));
    EXPECT_TRUE(detail->isBusyHere());
    EXPECT_FALSE(detail->showsJobNotice());
    ASSERT_TRUE(settle());
    queue->runUntilIdle();
    // The finished transcription clears the job. The draft had not been touched, so it takes the
    // new transcript at the reload.
    EXPECT_FALSE(detail->recording()->job.has_value());
    EXPECT_EQ(detail->recording()->transcript, "we agreed");
    EXPECT_EQ(detail->draft(), "we agreed");

    // Dismissed: no job, no notice.
    const Recording dismissed = interruptedRecording(kDayMs * 2);
    auto old = openDetail(dismissed.id);
    // The outcome is judged by the notice and the stored job, both of which must be gone, and not
    // by what the step returns.
    ended(old->dismiss());
    EXPECT_FALSE(old->showsJobNotice());
    EXPECT_FALSE(store().load(dismissed.id)->job.has_value());
}

TEST_F(RecordingDetailModelTest, AResumedMinutesJobTakesItsOwnFormatOrElseTheChosenOne) {
    standin().setStateDocument("meetings", {{"byPath", {{"minutes", {{"text", "Minutes."}}}}}});
    struct Case {
        const char* name;
        std::string stored;
        std::string made;
    };
    // The format chosen on screen is "detailed" in both rows. An empty stored format falls back to
    // it, while a stored "concise" wins over it.
    for (const Case& c : {Case{"empty", "", "detailed"}, Case{"its own", "concise", "concise"}}) {
        SCOPED_TRACE(c.name);
        const Recording made = textRecording("Minutes job", "Alice opened.", "Alice opened.");
        store().update(made.id, [&](Recording& r) {
            RecordingJob job;
            job.mode = RecordingProcessor::minutesMode;
            job.format = c.stored;
            job.startedAt = clock->date();
            r.job = job;
        });
        auto detail = openDetail(made.id);
        // Differs from "concise", the format a detail uses when none is set, so the empty row
        // cannot pass by default.
        detail->setFormat("detailed");
        EXPECT_EQ(detail->recovery(), RecordingRecovery::resume);
        detail->resume();
        // Checked before settling, because settling a model without work would also succeed and
        // hide a resume that started nothing.
        ASSERT_TRUE(model->hasWork());
        ASSERT_TRUE(settle());
        queue->runUntilIdle();
        // The added text separates the possible causes: a step that failed with a message, minutes
        // that were never stored, or a detail that has not yet read them.
        ASSERT_TRUE(detail->recording()->minutes.has_value())
            << model->message().value().value_or("") << " stored "
            << store().load(made.id)->minutes.has_value() << " reading " << detail->isReading();
        EXPECT_EQ(detail->recording()->minutes->format, c.made);
    }
}

// The number of exports follows from the texts present: four formats for the transcript, and four
// more once minutes exist.
TEST_F(RecordingDetailModelTest, MakeBecomesRemakeAndTheMinutesJoinTheExports) {
    standin().setStateDocument("meetings", {{"byPath", {{"minutes", {{"text", "Minutes."}}}}}});
    const Recording silent = textRecording("Silent", "", "");
    auto none = openDetail(silent.id);
    EXPECT_FALSE(none->canMakeMinutes()) << "no transcript";

    const Recording made = textRecording("Weekly", "Alice opened.", "Alice opened.");
    auto detail = openDetail(made.id);
    EXPECT_TRUE(detail->canMakeMinutes());
    EXPECT_EQ(detail->exportEntries().size(), 4u);
    for (const auto& [kind, format] : detail->exportEntries()) {
        EXPECT_EQ(kind, RecordingExportKind::transcript);
    }
    // Chosen before the step so that the reload after it has a tab to preserve; a newly opened
    // detail starts on the transcript.
    detail->setTab(Tab::minutes);
    detail->makeMinutes();
    ASSERT_TRUE(settle());
    queue->runUntilIdle();
    ASSERT_TRUE(detail->recording()->minutes.has_value());
    EXPECT_EQ(detail->recording()->minutes->format, "concise");
    EXPECT_TRUE(detail->canMakeMinutes()) << "remake";
    const auto entries = detail->exportEntries();
    // The transcript entries keep places 0 to 3, so the minutes begin at 4, with txt as their
    // first format.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[4], std::make_pair(RecordingExportKind::minutes, RecordingExportFormat::txt));
    EXPECT_EQ(detail->tab(), Tab::minutes) << "the tab stays through reloads";
}

TEST_F(RecordingDetailModelTest, ExpiredLocalAndCloudRecordingsShowWhatTheirAudioAllows) {
    const Recording local = playableRecording();
    auto shown = openDetail(local.id);
    EXPECT_TRUE(shown->showsPlayer());
    EXPECT_TRUE(shown->showsAudioActions());
    EXPECT_FALSE(shown->hasRemotePart());
    EXPECT_THAT(shown->dateLine(), HasSubstr("  \u00b7  " + usageFeatureLabel("meeting")));
    // The middle part has no audio but still counts: three parts of 1000 ms give 00:00:03. Nor
    // does its lack of audio make it a remote part.
    EXPECT_EQ(shown->lengthText(), "00:00:03");

    const Recording expired = playableRecording();
    // Only the flag changes and the parts stay in place, so the flag by itself must take away the
    // player and the audio actions.
    store().update(expired.id, [](Recording& r) { r.audioExpired = true; });
    auto gone = openDetail(expired.id);
    EXPECT_FALSE(gone->showsPlayer());
    EXPECT_FALSE(gone->showsAudioActions());

    const std::string cloudID = "0a1b2c3d-0000-4000-8000-00000000c10d";
    // No audio is appended for this recording, yet it shows a player; its parts are reported as
    // remote instead.
    store().addCloudRecording(cloudID, "From the phone", clock->date(), "said elsewhere",
                              {{0, 1000}, {1, 1000}});
    auto cloud = openDetail(cloudID);
    EXPECT_TRUE(cloud->showsPlayer());
    EXPECT_TRUE(cloud->hasRemotePart());
    EXPECT_THAT(cloud->dateLine(), Not(HasSubstr("\u00b7"))) << "no meeting label";
    EXPECT_FALSE(cloud->dateLine().empty());

    // "rec.download" runs the model's step as its one work, and only when it has none.
    auto noted = std::make_shared<std::vector<std::string>>();
    // The fixture opens details without a download step, so the test supplies one that records the
    // ids it is given.
    cloud->setDownloadStep([noted](std::string id) { return notedDownload(noted, std::move(id)); });
    // Any work will do here, as it only has to occupy the model. The download asked for meanwhile
    // is dropped, not queued: after settling, the list is still empty.
    ASSERT_TRUE(model->run(false, model->transcribe("abc", false, false)));
    cloud->download();
    ASSERT_TRUE(settle());
    EXPECT_THAT(*noted, IsEmpty());
    cloud->download();
    EXPECT_TRUE(model->hasWork());
    ASSERT_TRUE(settle());
    // Exactly one entry shows that the dropped request did not come back along with the accepted
    // one.
    EXPECT_EQ(*noted, std::vector<std::string>{cloudID});
}

TEST_F(RecordingDetailModelTest, PlayPauseAndASpeedChosenWhilePausedThroughTheSoundOutput) {
    std::size_t playable = 0;
    const Recording made = playableRecording(&playable);
    auto detail = openDetail(made.id);
    // A third of the samples stops the output inside the first playable part, so the pause below
    // happens in the middle of playback and not after its end.
    output->change([&] { output->allowance = playable / 3; });

    detail->playOrPause();
    ASSERT_TRUE(until([&] { return !detail->player().isPreparing(); }));
    EXPECT_TRUE(detail->player().isPlaying().value());
    ASSERT_TRUE(output->waitFor([&] { return output->waiting; })) << "held part way";
    detail->playOrPause();
    EXPECT_FALSE(detail->player().isPlaying().value());
    queue->runUntilIdle();
    // Taken once the queue is idle, as the baseline for showing that nothing more is played during
    // the pause.
    const std::size_t heard = output->count();

    // 2x while paused: nothing starts.
    detail->setRate(2.0F);
    EXPECT_EQ(RecordingDetailModel::rateText(detail->player().rate().value()), "2x");
    // With the allowance lifted, only the pause can hold the output back. Under the old limit an
    // unchanged count would prove nothing.
    output->change([&] { output->allowance = std::numeric_limits<std::size_t>::max(); });
    queue->runUntilIdle();
    EXPECT_FALSE(detail->player().isPlaying().value());
    EXPECT_TRUE(output->paused);
    EXPECT_EQ(output->count(), heard);

    // Played on to the end, at twice the speed: parts 0 and 2 in about half their samples.
    detail->playOrPause();
    ASSERT_TRUE(until([&] { return !detail->player().isPreparing(); }));
    ASSERT_TRUE(output->waitFor([&] { return output->closed; }));
    ASSERT_TRUE(until([&] { return !detail->player().isPlaying().value(); }));
    EXPECT_GT(output->count(), heard);
    // The whole recording at normal speed would give `playable` samples, so a smaller total shows
    // that the new speed was applied.
    EXPECT_LT(output->count(), playable);
    EXPECT_FALSE(detail->player().failed().value());

    // No sound output: the player says so.
    auto broken = std::make_shared<OutputLog>();
    broken->failOpen = true;
    // A detail takes hold of the sound output when it is opened, so the replacement must be in
    // place first. The earlier detail keeps its own.
    output = broken;
    auto failing = openDetail(made.id);
    failing->playOrPause();
    ASSERT_TRUE(until([&] { return failing->player().failed().value(); }));
    EXPECT_FALSE(failing->player().isPlaying().value());

    // The text drops needless zeros: 1.0 gives "1x", not "1.00x", while 0.75 and 1.25 keep both
    // decimals.
    EXPECT_EQ(RecordingDetailModel::rateText(0.75F), "0.75x");
    EXPECT_EQ(RecordingDetailModel::rateText(1.0F), "1x");
    EXPECT_EQ(RecordingDetailModel::rateText(1.25F), "1.25x");
}

TEST_F(RecordingDetailModelTest, DeletingTheAudioStopsThePlayerAndLeavesNoPlayFolder) {
    std::size_t playable = 0;
    const Recording made = playableRecording(&playable);
    auto detail = openDetail(made.id);
    // Holding the output at a quarter keeps playback under way, so the deletion meets a player
    // that is still in use.
    output->change([&] { output->allowance = playable / 4; });
    detail->playOrPause();
    ASSERT_TRUE(until([&] { return !detail->player().isPreparing(); }));
    ASSERT_TRUE(output->waitFor([&] { return output->waiting; }));
    // The play folder must exist at this point, or finding none later would say nothing about its
    // removal.
    ASSERT_FALSE(playFolders().empty());

    ended(detail->deleteAudio());
    EXPECT_FALSE(detail->player().isPlaying().value());
    EXPECT_FALSE(detail->showsPlayer());
    EXPECT_TRUE(detail->recording()->audioExpired);
    ASSERT_TRUE(output->waitFor([&] { return output->closed; })) << "playback ended";
    // Polled, because the folder may go a little after the output has closed.
    ASSERT_TRUE(until([&] { return playFolders().empty(); }));
    EXPECT_THAT(sync->audioDeleted, ::testing::ElementsAre(made.id));

    // Audio that goes elsewhere (retention) stops it at the next reload too.
    const Recording second = playableRecording();
    // The first output has already closed, so it can be replaced, and this must happen before the
    // next detail opens. The allowance is set directly as no player holds this log yet. `playable`
    // still fits because both recordings are built from the same tones.
    output = std::make_shared<OutputLog>();
    output->allowance = playable / 4;
    auto other = openDetail(second.id);
    other->playOrPause();
    ASSERT_TRUE(until([&] { return !other->player().isPreparing(); }));
    ASSERT_TRUE(output->waitFor([&] { return output->waiting; }));
    // Removed in the store, without going through the detail, so the player learns of it only
    // through the reload that follows.
    store().removeAudio(second.id);
    other->reload();
    ASSERT_TRUE(read(*other));
    EXPECT_FALSE(other->player().isPlaying().value());
    ASSERT_TRUE(output->waitFor([&] { return output->closed; }));
    ASSERT_TRUE(until([&] { return playFolders().empty(); }));
}

TEST_F(RecordingDetailModelTest, ExportsRenderWaitForTheSaveAndEndQuietlyWhenLeftOrCancelled) {
    // The transcript differs from the original, so the text found in the PDF shows which of the
    // two was exported. In the file name ":" and "/" are dropped and not replaced, giving
    // "Quarterly planreview".
    const Recording made = textRecording("Quarterly: plan/review", "as heard", "the plan in full");
    auto detail = openDetail(made.id);
    RecordingExporter& exporter = detail->exporter();

    detail->startExport(RecordingExportKind::transcript, RecordingExportFormat::pdf);
    EXPECT_TRUE(exporter.isRendering().value());
    EXPECT_FALSE(exporter.isIdle());
    ASSERT_TRUE(until([&] { return exporter.exportRequest().value().has_value(); }));
    // Copied, because saving clears the exporter's pending request.
    const RecordingExporter::ExportRequest request = *exporter.exportRequest().value();
    EXPECT_EQ(request.name, "Quarterly planreview");
    EXPECT_EQ(request.type, "application/pdf");
    const std::filesystem::path saved = scratch / "exported.pdf";
    ASSERT_TRUE(exporter.saveTo(saved));
    EXPECT_TRUE(exporter.isIdle());
    const std::string text = pdfText(saved);
    EXPECT_THAT(text, HasSubstr("the plan in full"));

    // The dialog cancelled: no failure shown.
    detail->startExport(RecordingExportKind::transcript, RecordingExportFormat::txt);
    ASSERT_TRUE(until([&] { return exporter.exportRequest().value().has_value(); }));
    exporter.exporterFinished(nullptr, true);
    EXPECT_FALSE(exporter.exportFailed().value());
    EXPECT_TRUE(exporter.isIdle());

    // Left while rendering: the result is dropped and nothing waits for a dialog.
    detail->startExport(RecordingExportKind::transcript, RecordingExportFormat::docx);
    // Called before the main queue runs again, so the rendering cannot have been delivered yet.
    // Rendering has to read as ended at once, without waiting for the pool.
    detail->disappear();
    EXPECT_FALSE(exporter.isRendering().value());
    // What a late rendering would post has had its time.
    queue->runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_FALSE(exporter.exportRequest().value().has_value());
    EXPECT_FALSE(exporter.exportFailed().value());
}

}  // namespace
}  // namespace dovra::test
