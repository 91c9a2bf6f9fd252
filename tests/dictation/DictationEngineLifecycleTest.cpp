// Cancels at every point where a take waits, the ready mode's capture, and an engine released
// while its send waits.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Localization.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"
#include "tests/support/MainQueueWatchdog.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

class DictationEngineLifecycle : public DictationEngineFixture {
protected:
    bool standinHearsTakes() const override { return true; }

    // The stand-in answers the upload as pending; the send then waits 30 s.
    void answerPending() {
        standin().script({{"path", kFinishPath},
                          {"status", 409},
                          {"json", {{"error", "voice_request_pending"}, {"state", "processing"}}}});
    }
    std::vector<std::string> voiceFiles() const {
        std::vector<std::string> files;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(scratch / "private")) {
            if (entry.is_regular_file()) files.push_back(entry.path().string());
        }
        return files;
    }
    // Runs the finish through the recorder's stop, to the first step after it.
    void runThroughTheStop() {
        queue->runUntilIdle();
        clock->advance(std::chrono::milliseconds(200));
        ASSERT_TRUE(until([&] { return microphone->fake->runningNow() == 0; }));
    }
    // Runs the finish until the send sleeps (its first wait noted), without passing the wait.
    void runUntilTheSendWaits() {
        runThroughTheStop();
        ASSERT_TRUE(until([&] {
            std::lock_guard guard(waitsLock);
            return !waits.empty();
        }));
        {
            std::lock_guard guard(waitsLock);
            unpassed.clear();
        }
        ASSERT_TRUE(clock->waitForWaiters(1));
        ASSERT_TRUE(engine->isSending());
    }

    // A file of the account's folder that an atomic write has not yet put in place.
    bool historyBeingWritten() const {
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator(account->directory(), ignored)) {
            if (entry.path().filename().string().starts_with(".history.sealed.tmp-")) return true;
        }
        return false;
    }
    std::vector<std::string> partialFiles() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(account->directory(), ignored)) {
            if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
    // The table of ACancelAtEachWaitEndsInIdle; with `slowFlushes`, every atomic write waits
    // 200 ms before its flush, and none may flush on the main thread.
    void runCancelTable(bool slowFlushes);
};

// A cancel at each point where a take can wait ends it in idle, without a failure. Before the
// send the job (once saved) stays, blocked from automatic recovery; a cancelled send keeps it
// for a retry; an instruction's job is discarded. A cancel while the delivery writes the
// account lets the write finish: the entry is kept whole and nothing is delivered.
TEST_F(DictationEngineLifecycle, ACancelAtEachWaitEndsInIdle) { runCancelTable(false); }

TEST_F(DictationEngineLifecycle, ACancelAtEachWaitEndsInIdleOnASlowDisk) { runCancelTable(true); }

void DictationEngineLifecycle::runCancelTable(bool slowFlushes) {
    std::optional<SlowDisk> disk;
    if (slowFlushes) disk.emplace(queue, std::chrono::milliseconds(200));
    struct Case {
        const char* name;
        bool instruction;
        // Runs up to the wait, cancels there, and lets the take end.
        std::function<void()> cancelAt;
        bool jobKept;
        bool autoBlocked;
        bool entryKept = false;
    };
    // Cancels a start (its flow, as a host does, and the engine) once it reached a wait.
    const auto cancelStart = [this](const std::function<void()>& reachWait,
                                    const std::function<void()>& passWait, bool timeRuns) {
        auto starting =
            spawnMain(*queue, engine->start(DictationOwner::app, false, [] { return true; }));
        reachWait();
        starting.cancel();
        engine->cancel();
        passWait();
        if (timeRuns) {
            EXPECT_TRUE(drive([&] { return starting.isDone(); }));
        } else {
            EXPECT_TRUE(until([&] { return starting.isDone(); }));
        }
        EXPECT_EQ(starting.result(), l10n::text("recorder.unavailable", l10n::kKitTable));
    };
    const std::vector<Case> cases = {
        {"the microphone permission", false,
         [&] {
             microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
             microphone->holdAccess();
             cancelStart([&] { ASSERT_TRUE(until([&] { return microphone->isAsking(); })); },
                         [&] { microphone->releaseAccess(); }, false);
         },
         false, false},
        {"the connectivity wait", false,
         [&] {
             enableOnDevice(true);
             networkReport = std::nullopt;
             offlineRecognizer = [this](const std::string&) { return fakeRecognizer("x"); };
             makeEngine();
             cancelStart([&] { ASSERT_TRUE(until([&] { return clock->sleepers() == 1; })); }, [] {},
                         true);
         },
         false, false},
        {"making the live recognizer", false,
         [&] {
             auto making = std::make_shared<Gate>();
             liveRecognizer = [this, making](const std::string&) {
                 making->wait();
                 return fakeRecognizer("made");
             };
             cancelStart([&] { ASSERT_TRUE(until([&] { return making->hasWaiter(); })); },
                         [&] { making->open(); }, false);
             EXPECT_TRUE(
                 until([&] { return lastFakeBackend() && lastFakeBackend()->cancels() == 1; }));
         },
         false, false},
        {"recording", false,
         [&] {
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             engine->cancel();
             EXPECT_EQ(engine->level().value(), 0.0f);
             EXPECT_FALSE(engine->startedAt().value());
         },
         false, false},
        {"recording, past a cut", false,
         [&] {
             // The rest after the cut is being encoded ahead when the cancel comes.
             standin().setStateDocument("voice", {{"nextTexts", {{{"segments", {{"0", "go"}}}}}}});
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().toneSeconds(5.0).silence(1.0).toneSeconds(2.0));
             waitForSegments(1);
             engine->cancel();
             EXPECT_TRUE(standin().requests(kFinishPath).empty());
         },
         false, false},
        {"the recorder's stop", false,
         [&] {
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             auto finishing = spawnFinish();
             queue->runUntilIdle();
             ASSERT_TRUE(engine->state().value().isProcessing());
             engine->cancel();
             EXPECT_EQ(driveFlow(finishing), std::nullopt);
         },
         false, false},
        {"the device text", false,
         [&] {
             liveRecognizer = [this](const std::string&) { return fakeRecognizer(std::nullopt); };
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             auto finishing = spawnFinish();
             runThroughTheStop();
             // The job is saved, then the recognizer is awaited; it would wait 2.5 s.
             ASSERT_TRUE(until([&] { return idleClock->sleepers() == 1; }));
             engine->cancel();
             EXPECT_EQ(driveFlow(finishing), std::nullopt);
         },
         true, true},
        {"an instruction's device text", true,
         [&] {
             liveRecognizer = [this](const std::string&) { return fakeRecognizer(std::nullopt); };
             engine->setInstructionMode(true);
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             auto finishing = spawnFinish();
             runThroughTheStop();
             ASSERT_TRUE(until([&] { return idleClock->sleepers() == 1; }));
             engine->cancel();
             EXPECT_EQ(driveFlow(finishing), std::nullopt);
         },
         false, false},
        {"encoding the rest", false,
         [&] {
             standin().setStateDocument("voice", {{"nextTexts", {{{"segments", {{"0", "go"}}}}}}});
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().toneSeconds(5.0).silence(1.0).toneSeconds(1.0).silence(0.5));
             waitForSegments(1);
             auto finishing = spawnFinish();
             runThroughTheStop();  // the rest's encoding is what the finish waits for now
             engine->cancel();
             EXPECT_EQ(driveFlow(finishing), std::nullopt);
             EXPECT_TRUE(standin().requests(kFinishPath).empty());
         },
         false, false},
        {"the send's wait", false,
         [&] {
             answerPending();
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             auto finishing = spawnFinish();
             runUntilTheSendWaits();
             engine->cancel();
             EXPECT_TRUE(until([&] { return finishing.isDone(); }));
             EXPECT_EQ(finishing.result(), std::nullopt);
         },
         true, false},
        {"an instruction's send", true,
         [&] {
             answerPending();
             engine->setInstructionMode(true);
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             auto finishing = spawnFinish();
             runUntilTheSendWaits();
             engine->cancel();
             EXPECT_TRUE(until([&] { return finishing.isDone(); }));
         },
         false, false},
        {"the delivery's write", false,
         [&] {
             // The history entry is the write the text waits for: its flush is held here, or
             // shows itself on the slow disk.
             auto writing = std::make_shared<Gate>();
             if (!disk) {
                 setAtomicWriteFlushHookForTesting([this, writing] {
                     if (historyBeingWritten()) writing->wait();
                 });
             }
             ASSERT_EQ(startTake(), std::nullopt);
             play(Take().speech());
             auto finishing = spawnFinish();
             runThroughTheStop();
             ASSERT_TRUE(drive([&] { return historyBeingWritten() || writing->hasWaiter(); }));
             ASSERT_TRUE(engine->state().value().isProcessing());
             engine->cancel();
             writing->open();
             EXPECT_EQ(driveFlow(finishing), std::nullopt);
             if (!disk) setAtomicWriteFlushHookForTesting({});
         },
         false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        {
            std::lock_guard guard(waitsLock);
            waits.clear();
            unpassed.clear();
        }
        microphone->fake->setAuthorization(MicrophoneAuthorization::authorized);
        OfflineInputSettings(defaults).setEnabled(false);
        networkReport = true;
        liveRecognizer = nullptr;
        offlineRecognizer = nullptr;
        makeEngine();
        const int flushesOnMainBefore = disk ? disk->flushesOnMain() : 0;
        c.cancelAt();
        EXPECT_TRUE(engine->state().value().isIdle());
        EXPECT_FALSE(engine->isActive());
        EXPECT_FALSE(engine->isSending());
        EXPECT_EQ(engine->progress().value(), 0.0);
        EXPECT_EQ(engine->liveText().value(), "");
        EXPECT_EQ(engine->retryAvailable().value(), c.jobKept);
        EXPECT_EQ(engine->lastJob().has_value(), c.jobKept);
        // A job is marked blocked from recovery on the pool.
        std::vector<PendingJob> jobs;
        EXPECT_TRUE(until([&] {
            jobs = pendingJobs();
            return jobs.size() != 1 || jobs[0].autoBlocked.value_or(false) == c.autoBlocked;
        }));
        EXPECT_EQ(jobs.size(), c.jobKept ? 1u : 0u);
        if (c.jobKept && !jobs.empty()) {
            EXPECT_EQ(jobs[0].requestID, engine->lastJob()->requestID);
            EXPECT_EQ(jobs[0].autoBlocked.value_or(false), c.autoBlocked);
        }
        const std::vector<HistoryEntry> entries = history();
        EXPECT_EQ(entries.size(), c.entryKept ? 1u : 0u);
        if (c.entryKept && !entries.empty()) {
            EXPECT_TRUE(endsWithWords(entries[0].text, "go forward ten meters"));
            // Read back from the file by a store of its own: the write went through whole.
            HistoryStore reread(account->directory(), box);
            EXPECT_EQ(reread.entries(), entries);
        }
        EXPECT_TRUE(partialFiles().empty()) << ::testing::PrintToString(partialFiles());
        // The voice never leaves the private folder, and nothing is left in it.
        EXPECT_TRUE(until([&] { return voiceFiles().empty(); }))
            << ::testing::PrintToString(voiceFiles());
        if (disk) EXPECT_EQ(disk->flushesOnMain(), flushesOnMainBefore);
        for (const PendingJob& job : jobs) account->pending().remove(job.requestID);
        for (const HistoryEntry& entry : entries) account->history().remove(entry.id);
        engine->setInstructionMode(false);
    }
    if (disk) EXPECT_GT(disk->flushes(), 0);
}

// --- pause and progress -----------------------------------------------------------------------

// Only the owner's streaming take pauses, once; paused time does not count as active.
TEST_F(DictationEngineLifecycle, PauseAndResumeTheOwnersStreamingTake) {
    makeEngine();
    ASSERT_EQ(startTake(), std::nullopt);
    const Date began = *engine->startedAt().value();
    play(Take().toneSeconds(1.0));
    EXPECT_FALSE(engine->pause(DictationOwner::keyboard));
    EXPECT_FALSE(engine->resume(DictationOwner::app));
    ASSERT_TRUE(engine->pause(DictationOwner::app));
    EXPECT_TRUE(engine->isPaused().value());
    EXPECT_EQ(engine->level().value(), 0.0f);
    EXPECT_FALSE(engine->pause(DictationOwner::app));
    clock->advance(std::chrono::seconds(10));
    ASSERT_TRUE(engine->resume(DictationOwner::app));
    EXPECT_FALSE(engine->isPaused().value());
    play(Take().toneSeconds(1.0));
    const double elapsed = engine->elapsed(clock->date());
    EXPECT_LT(elapsed, clock->date().secondsSince2001 - began.secondsSince2001 - 9.0);
    // Another owner's finish changes nothing of the take.
    EXPECT_EQ(runFlow(engine->finish("dictation", DictationOwner::keyboard)), std::nullopt);
    EXPECT_TRUE(engine->state().value().isRecording());
    engine->cancel();

    // The file recorder cannot pause.
    microphone->failingOpens = 1;
    ASSERT_EQ(startTake(), std::nullopt);
    ASSERT_FALSE(engine->usingStreaming());
    EXPECT_FALSE(engine->pause(DictationOwner::app));
    engine->cancel();
}

// While a send runs, progress only rises, live text replaces only text already shown, and the
// host hears every new value.
TEST_F(DictationEngineLifecycle, ProgressEventsOfARunningSend) {
    answerPending();
    makeEngine();
    std::vector<double> heard;
    engine->setOnProgress([&](double value) { heard.push_back(value); });
    ASSERT_EQ(startTake(), std::nullopt);
    play(Take().speech());
    auto finishing = spawnFinish();
    runUntilTheSendWaits();
    const double uploaded = engine->progress().value();
    EXPECT_GE(uploaded, 0.05);
    const std::size_t before = heard.size();
    engine->handleProgress(ProgressLive{"words", true});
    EXPECT_EQ(engine->liveText().value(), "");
    engine->handleProgress(ProgressStage{"drafted", 0, 0});
    EXPECT_EQ(engine->progress().value(), 0.8);
    engine->handleProgress(ProgressStage{"accepted", 0, 0});
    EXPECT_EQ(engine->progress().value(), 0.8);
    engine->setLive("shown", false);
    engine->handleProgress(ProgressLive{"replaced", true});
    EXPECT_EQ(engine->liveText().value(), "replaced");
    EXPECT_TRUE(engine->liveIsRaw().value());
    engine->handleProgress(ProgressLive{"", false});
    EXPECT_EQ(engine->liveText().value(), "replaced");
    EXPECT_EQ(std::vector<double>(heard.begin() + static_cast<std::ptrdiff_t>(before), heard.end()),
              std::vector<double>{0.8});
    engine->cancel();
    EXPECT_TRUE(until([&] { return finishing.isDone(); }));
    EXPECT_EQ(heard.front(), 0.05);
    EXPECT_EQ(heard.back(), 0.0);
}

// --- ready mode -------------------------------------------------------------------------------

TEST_F(DictationEngineLifecycle, ReadyModeKeepsOneCaptureOpen) {
    makeEngine();
    int lost = 0;
    engine->setOnReadyLost([&] { ++lost; });
    ASSERT_EQ(runFlow(engine->prepareReady([] { return true; })), ReadyOutcome::ready());
    EXPECT_TRUE(engine->readyActive().value());
    EXPECT_EQ(microphone->fake->opens(), 1);
    // A second preparation while ready is refused without asking anything.
    EXPECT_EQ(runFlow(engine->prepareReady([] { return true; })), ReadyOutcome::aborted());

    // A cancelled take leaves the capture open for the next one.
    ASSERT_EQ(startTake(DictationOwner::keyboard), std::nullopt);
    play(Take().speech());
    engine->cancel(DictationOwner::app);  // another owner's cancel does nothing
    EXPECT_TRUE(engine->state().value().isRecording());
    engine->cancel(DictationOwner::keyboard);
    EXPECT_TRUE(engine->state().value().isIdle());
    EXPECT_EQ(microphone->fake->runningNow(), 1);
    EXPECT_EQ(microphone->fake->opens(), 1);

    // Released, then prepared again: a fresh capture.
    engine->releaseReady();
    EXPECT_FALSE(engine->readyActive().value());
    EXPECT_EQ(microphone->fake->runningNow(), 0);
    bool closed = false;
    engine->whenEngineClosed([&] { closed = true; });
    queue->runUntilIdle();
    EXPECT_TRUE(closed);
    ASSERT_EQ(runFlow(engine->prepareReady([] { return true; })), ReadyOutcome::ready());
    EXPECT_EQ(microphone->fake->opens(), 2);
    EXPECT_EQ(microphone->fake->runningNow(), 1);

    // The capture lost: the host hears of it once.
    microphone->fake->loseInput();
    EXPECT_TRUE(until([&] { return lost == 1; }));
    microphone->fake->loseInput();
    queue->runUntilIdle();
    EXPECT_EQ(lost, 1);
    engine->releaseReady();
}

TEST_F(DictationEngineLifecycle, ReadyModeRefusals) {
    makeEngine();
    EXPECT_EQ(runFlow(engine->prepareReady([] { return false; })), ReadyOutcome::aborted());
    microphone->fake->setAuthorization(MicrophoneAuthorization::denied);
    EXPECT_EQ(runFlow(engine->prepareReady([] { return true; })),
              ReadyOutcome::failed(l10n::text("recorder.permission", l10n::kKitTable)));
    microphone->fake->setAuthorization(MicrophoneAuthorization::authorized);
    microphone->failingOpens = 1;
    EXPECT_EQ(runFlow(engine->prepareReady([] { return true; })),
              ReadyOutcome::failed(l10n::text("recorder.unavailable", l10n::kKitTable)));
    EXPECT_FALSE(engine->readyActive().value());
}

// --- an engine released during its send -------------------------------------------------------

TEST_F(DictationEngineLifecycle, AnEngineReleasedWhileItsSendWaitsRecordsNothing) {
    standin().script({{"path", kFinishPath}, {"then", "serve"}, {"cut", true}});
    makeEngine();
    ASSERT_EQ(startTake(), std::nullopt);
    play(Take().silence(0.5).speech().silence(0.5));
    auto finishing = spawnFinish();
    runUntilTheSendWaits();
    const std::set<std::string> files = pendingFiles();
    ASSERT_EQ(files.size(), 2u);
    std::weak_ptr<DictationEngine> released = engine;
    engine.reset();
    EXPECT_TRUE(released.expired());
    // The wait passes; the poll finds the answer the cut upload left.
    EXPECT_TRUE(drive([&] { return finishing.isDone(); }));
    ASSERT_TRUE(finishing.result().has_value());
    EXPECT_TRUE(endsWithWords(*finishing.result(), "go forward ten meters"));
    EXPECT_EQ(paths(), (std::vector<std::string>{kFinishPath, kResultPath}));
    EXPECT_TRUE(history().empty());
    EXPECT_EQ(pendingFiles(), files);
    EXPECT_TRUE(timeSaved->records().empty());
}

}  // namespace
}  // namespace dovra::test
