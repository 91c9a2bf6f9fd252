// A dictation's road through the app model with the real engine: begin, finish, the wait for
// the completion check, the paste, failures on the bar, cancels at every step, lock and
// sign-out.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"

#include <unistd.h>

namespace dovra::test {
namespace {

using nlohmann::json;
using Kind = AppModel::Bar::Kind;

// Drives the model through dictations on virtual time and checks what reaches the recording
// desktop, the bar and the input lease. The usual path is dictateUntilTheEnd, which stops when a
// text is pending or the job ended otherwise, then deliverPending, then a wait until the operation
// ID is empty, because the paste finishes through the main queue. A timer is crossed by advancing
// the clock and then running the queue, in that order. Table tests share one model and one desktop
// across their cases, so what a case changes is reset before the next one.
class AppModelDictation : public AppModelFixture {
public:
    using StandinTest::standin;

protected:
    void SetUp() override {
        AppModelFixture::SetUp();
        // A skip in the base SetUp returns only from that function, and the session and model may
        // not exist then, so signing in has to be avoided here too.
        if (IsSkipped()) return;
        startSignedIn();
    }
    // A paste that the field showed: the insertion can be remembered.
    void pasteSeen() {
        // The start field stays default and the field seen after the paste carries a process ID;
        // the empty first value of the outcome means no insert problem.
        FocusedField start;
        FocusedField after;
        after.processID = 4242;
        desktop->outcome = InsertionOutcome{std::nullopt, start, after};
    }
};

// The check drawn and the 0.16 s fallback race for the one waiting text: every order pastes
// it once and ends the operation.
TEST_F(AppModelDictation, EveryOrderOfTheDeliveryTriggersPastesOnce) {
    struct Case {
        const char* name;
        std::function<void(AppModelDictation&)> trigger;
    };
    const std::vector<Case> cases = {
        {"check drawn first, then the fallback",
         [](AppModelDictation& t) {
             // This call takes the waiting text, so when 170 ms then carry the clock past the 160
             // ms fallback there must be nothing left for it to paste.
             t.model->deliverPending();
             t.clock->advance(std::chrono::milliseconds(170));
         }},
        {"fallback first, then the check",
         [](AppModelDictation& t) {
             // The reverse order: 170 ms make the 160 ms fallback due, running the queue lets it
             // act, and the late call has to find no waiting text.
             t.clock->advance(std::chrono::milliseconds(170));
             t.queue->runUntilIdle();
             t.model->deliverPending();
         }},
        {"both in one turn",
         [](AppModelDictation& t) {
             // No queue turn lies between the two calls, so the first must take the text at once
             // and not leave that to a queued task.
             t.model->deliverPending();
             t.model->deliverPending();
             t.clock->advance(std::chrono::milliseconds(170));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The desktop outlives a case, so without this the count of one paste below would include
        // those of earlier cases.
        desktop->pastes.clear();
        pasteSeen();
        dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
        // dictateUntilTheEnd also returns on a message or a hidden bar, so this tells the wanted
        // ending from a failed job.
        ASSERT_TRUE(model->pendingDelivery().has_value());
        EXPECT_EQ(model->bar().value().kind, Kind::completing);
        EXPECT_FALSE(model->hasEscapeHotKey()) << "Escape goes back to the front application";
        c.trigger(*this);
        ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
        // The operation has ended, but a second paste could still be queued. Running the queue dry
        // gives it the chance to appear in the count.
        queue->runUntilIdle();
        ASSERT_EQ(desktop->pastes.size(), 1u);
        EXPECT_TRUE(endsWithWords(desktop->pastes[0].text, "go forward ten meters"));
        EXPECT_FALSE(desktop->pastes[0].guardField);
        EXPECT_EQ(desktop->pastes[0].target, desktop->front);
        EXPECT_EQ(model->lastResult().value(), desktop->pastes[0].text);
        ASSERT_TRUE(model->lastInsertion().value().has_value());
        EXPECT_EQ(model->lastInsertion().value()->accountID, account->user().uid);
        EXPECT_TRUE(idleAndFree());
        EXPECT_TRUE(engine->state().value().isIdle()) << "the finished state was dismissed";
        clock->advance(std::chrono::milliseconds(300));
        queue->runUntilIdle();
        EXPECT_EQ(model->bar().value().kind, Kind::hidden) << "closed 0.22 s after the result";
    }
}

// What a failed job offers on the bar, by the failure's next action and whether the engine
// kept the job.
TEST_F(AppModelDictation, AFailureOffersRetryOrRestartByItsNextAction) {
    struct Case {
        const char* name;
        json answer;
        bool canRetry;
        bool canRestart;
    };
    // No case allows both ways on: the 409 answer in state uncertain gives restart alone, and
    // no_speech gives neither, which makes its message the one that times out.
    const std::vector<Case> cases = {
        {"busy: retry", {{"status", 429}, {"json", {{"error", "rate_limited"}}}}, true, false},
        {"quota", {{"status", 402}, {"json", {{"error", "payment_required"}}}}, true, false},
        {"dictionary", {{"status", 400}, {"json", {{"error", "invalid_context"}}}}, true, false},
        {"uncertain: restart",
         {{"status", 409}, {"json", {{"error", "voice_request_pending"}, {"state", "uncertain"}}}},
         false,
         true},
        {"no speech: a new recording, nothing kept",
         {{"status", 400}, {"json", {{"error", "no_speech"}}}},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json script = c.answer;
        // The path and the count are the same for all cases, so they are added to a copy of the
        // answer. The script must be in place before the dictation whose finish request it
        // answers.
        script["path"] = kFinishPath;
        script["times"] = 0;
        standin().script(script);
        dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
        ASSERT_EQ(model->bar().value().kind, Kind::message);
        EXPECT_TRUE(model->bar().value().isError);
        EXPECT_EQ(model->canRetry().value(), c.canRetry);
        EXPECT_EQ(model->canRestart().value(), c.canRestart);
        EXPECT_TRUE(desktop->pastes.empty());
        EXPECT_TRUE(idleAndFree());
        // For no_speech both flags are false, so after 6.1 s of virtual time the bar must be
        // hidden; for the other four the message must still be there.
        clock->advance(std::chrono::milliseconds(6100));
        queue->runUntilIdle();
        const bool persistent = c.canRetry || c.canRestart;
        EXPECT_EQ(model->bar().value().kind, persistent ? Kind::message : Kind::hidden)
            << "a message with a button stays until the user acts";
        // A message with a button is still up at this point, so it is dismissed by hand before the
        // next case dictates.
        model->dismissBar();
        standin().clear();
    }
}

TEST_F(AppModelDictation, BeginRefusesWhatItMust) {
    // Another part of the program holds the microphone.
    const Uuid other = Uuid::random();
    ASSERT_TRUE(lease.acquire(other));
    EXPECT_FALSE(model->beginDictation());
    EXPECT_EQ(model->bar().value(),
              AppModel::Bar::message(l10n::text("mac.input.busy", l10n::kAppTable), true));
    EXPECT_FALSE(model->operationID().value());
    // The lease goes back under the same ID; while it is held, the recording begun further down
    // would be refused as well.
    lease.release(other);

    // A locked screen: nothing, not even a message.
    model->hideBar();
    model->suspendForLockOrSleep(AppModel::Suspension::screenLocked);
    EXPECT_FALSE(model->beginDictation());
    // This shows silence only because the bar was hidden after the busy message above.
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
    model->resumeAfterUnlockOrWake(AppModel::Suspension::screenLocked);
    queue->runUntilIdle();

    // A dictation under way: a second begin is refused silently.
    beginRecording();
    EXPECT_FALSE(model->beginDictation());
    // The count rises in the fixture's makeEngine callback. One is the engine bound at sign-in, so
    // neither the refusals nor the recording built another.
    EXPECT_EQ(enginesMade, 1);
}

TEST_F(AppModelDictation, TwoQuickTogglesStartOneDictationAndFinishIt) {
    ASSERT_TRUE(desktop->press(kToggleKeyCode, modifierMask(model->toggleChoice().value())));
    ASSERT_TRUE(model->isRecording()) << "the start counts as recording from the first press";
    // The engine may still be starting, but the model already counts as recording, so this press
    // has to finish the dictation and not begin a second one.
    ASSERT_TRUE(desktop->press(kToggleKeyCode, modifierMask(model->toggleChoice().value())));
    ASSERT_TRUE(drive([&] { return !model->isBusy(); }));
    EXPECT_TRUE(idleAndFree());
    EXPECT_EQ(microphone->fake->opens(), 1) << "one dictation";
}

TEST_F(AppModelDictation, AReleaseBeforeTheEngineRecordsStillFinishes) {
    // An undecided permission whose answer is held back stops the start at the microphone
    // question, a stable point between begin and recording.
    microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    microphone->holdAccess();
    ASSERT_TRUE(model->beginDictation());
    ASSERT_TRUE(until([&] { return microphone->isAsking(); }));
    model->finishDictation();
    EXPECT_FALSE(model->hasStartTask()) << "the finish took the start";
    microphone->releaseAccess();
    // The recording lasts as long as the start took: too short for a text, but it is stopped
    // and the operation ends, with nothing left recording.
    ASSERT_TRUE(drive([&] { return !model->isBusy(); }));
    // One open and none running show that the microphone was opened after the release and closed
    // again, not that the start was dropped.
    EXPECT_EQ(microphone->fake->opens(), 1);
    EXPECT_EQ(microphone->fake->runningNow(), 0);
    EXPECT_FALSE(engine->state().value().isRecording());
    EXPECT_TRUE(idleAndFree());
    EXPECT_TRUE(desktop->pastes.empty());
}

// Escape, a lock or a sign-out at each suspension of the road leaves the model idle, the lease
// free, Escape released and nothing pasted.
TEST_F(AppModelDictation, ACancelAtEveryStepLeavesNothingRunning) {
    struct Case {
        const char* name;
        std::function<void(AppModelDictation&)> reach;
        std::function<void(AppModelDictation&)> cancel;
    };
    // Key 53 without modifiers is Escape here. It serves the cases up to the sent job; once a text
    // waits, the model has given Escape back, so the last two cases cancel by locking.
    auto escape = [](AppModelDictation& t) { ASSERT_TRUE(t.desktop->press(53, 0)); };
    auto lock = [](AppModelDictation& t) {
        t.model->suspendForLockOrSleep(AppModel::Suspension::screenLocked);
    };
    const std::vector<Case> cases = {
        {"while the engine starts",
         [](AppModelDictation& t) {
             t.microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
             t.microphone->holdAccess();
             ASSERT_TRUE(t.model->beginDictation());
             ASSERT_TRUE(t.until([&] { return t.microphone->isAsking(); }));
         },
         escape},
        {"while recording", [](AppModelDictation& t) { t.beginRecording(); }, escape},
        {"while the job is sent",
         [](AppModelDictation& t) {
             t.standin().script({{"path", kFinishPath}, {"hold", true}});
             t.beginRecording();
             t.play(Take().silence(0.3).speech().silence(0.5));
             t.model->finishDictation();
             ASSERT_TRUE(t.drive([&] { return t.standin().held(kFinishPath) > 0; }));
         },
         escape},
        {"while the text waits for the check",
         [](AppModelDictation& t) {
             t.dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
             ASSERT_TRUE(t.model->pendingDelivery().has_value());
         },
         lock},
        {"while the paste runs",
         [](AppModelDictation& t) {
             // A held paste stays unfinished at the desktop, so the lock comes after the paste was
             // requested and before it has a result.
             t.desktop->holdPastes = true;
             t.dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
             t.model->deliverPending();
             ASSERT_TRUE(t.until([&] { return t.desktop->pastesWaiting() == 1; }));
         },
         lock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->pastes.clear();
        c.reach(*this);
        c.cancel(*this);
        // A paste under way asks whether it is still wanted before it sends keys.
        for (const auto& paste : desktop->pastes) EXPECT_FALSE(paste.stillWanted());
        // Each case runs all three releases, so whichever hold it used is lifted after the cancel.
        // The late permission, answer or paste result then reaches an operation that is already
        // cancelled and must not revive it.
        microphone->releaseAccess();
        standin().release();
        desktop->releasePastes();
        ASSERT_TRUE(drive([&] { return !engine->isActive() && !model->isBusy(); }));
        // 300 ms cover both the 160 ms paste fallback and the 220 ms closing delay of the bar, so
        // a timer left from the cancelled dictation comes due before the checks.
        clock->advance(std::chrono::milliseconds(300));
        queue->runUntilIdle();
        EXPECT_TRUE(idleAndFree());
        EXPECT_EQ(model->bar().value().kind, Kind::hidden);
        EXPECT_FALSE(model->lastInsertion().value());
        // A lock case leaves the model suspended, and beginDictation refuses in that state, so the
        // next case needs the resume first.
        if (model->screenLocked()) {
            model->resumeAfterUnlockOrWake(AppModel::Suspension::screenLocked);
            queue->runUntilIdle();
        }
        standin().clear();
    }
}

TEST_F(AppModelDictation, SigningOutMidRecordingDropsTheEngineAndTheLastResult) {
    pasteSeen();
    dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
    model->deliverPending();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    // A result must exist before the sign-out, or finding none afterwards would prove nothing.
    ASSERT_TRUE(model->lastResult().value());
    beginRecording();

    runFlow(session->signOut());
    queue->runUntilIdle();
    EXPECT_EQ(model->engine().value(), nullptr);
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
    EXPECT_FALSE(model->lastInsertion().value());
    EXPECT_FALSE(model->copiedOffer().value());
    EXPECT_FALSE(model->lastResult().value()) << "another user must not paste this text";
    EXPECT_TRUE(idleAndFree());
    EXPECT_FALSE(model->beginDictation());
    EXPECT_EQ(
        model->bar().value(),
        AppModel::Bar::message(l10n::text("mac.sign_in_first", l10n::kAppDefaultTable), true));
}

TEST_F(AppModelDictation, ATextHeldBackFromAPasswordFieldDoesNotStayTheLastResult) {
    pasteSeen();
    dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
    model->deliverPending();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    const std::optional<std::string> earlier = model->lastResult().value();
    // Without an earlier result the comparison below would hold between two empty values.
    ASSERT_TRUE(earlier);

    desktop->outcome = InsertionOutcome{InsertProblem{"held back", true, "insert.secure"}, {}, {}};
    // The second dictation gets words of its own, so a last result taken from it would differ from
    // the earlier one.
    standin().setStateDocument("voice", {{"nextTexts", {"my secret words"}}});
    dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
    model->deliverPending();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    EXPECT_EQ(model->lastResult().value(), earlier);
    EXPECT_EQ(model->bar().value(), AppModel::Bar::message("held back", true));
    EXPECT_FALSE(model->copiedOffer().value());
}

TEST_F(AppModelDictation, ATextLeftOnTheClipboardIsOfferedForTwelveSeconds) {
    desktop->outcome =
        InsertionOutcome{InsertProblem{"moved to another field", false, "insert.moved"}, {}, {}};
    dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
    model->deliverPending();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    ASSERT_TRUE(model->copiedOffer().value());
    EXPECT_TRUE(endsWithWords(*model->copiedOffer().value(), "go forward ten meters"));
    // 11.9 s lie just inside the twelve seconds and a further 0.2 s make 12.1 s, so the two checks
    // close in on the limit from both sides.
    clock->advance(std::chrono::milliseconds(11900));
    queue->runUntilIdle();
    EXPECT_EQ(model->bar().value().kind, Kind::message);
    clock->advance(std::chrono::milliseconds(200));
    queue->runUntilIdle();
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
    EXPECT_FALSE(model->copiedOffer().value());
}

// The bar's retry and restart send the failed take again through a new operation; the text
// comes back through the same end as a dictation's.
TEST_F(AppModelDictation, RetryAndRestartFromTheBarDeliverTheKeptTake) {
    struct Case {
        const char* name;
        nlohmann::json failure;
        bool restart;
    };
    const std::vector<Case> cases = {
        {"retry after a busy service",
         {{"status", 429}, {"json", {{"error", "rate_limited"}}}},
         false},
        {"restart after an uncertain answer",
         {{"status", 409}, {"json", {{"error", "voice_request_pending"}, {"state", "uncertain"}}}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop->pastes.clear();
        json script = c.failure;
        script["path"] = kFinishPath;
        script["times"] = 0;
        standin().script(script);
        dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
        ASSERT_EQ(model->canRestart().value(), c.restart);
        ASSERT_EQ(model->canRetry().value(), !c.restart);
        // The failure script has to go before the resend, which would otherwise meet the same
        // answer.
        standin().clear();

        // Another application is in front now: the text goes there.
        RunningApplication other;
        // The front application changes between the failure and the resend, so a target kept from
        // the first recording would show as a mismatch below.
        other.processID = 5151;
        other.window = 0x600001;
        other.windowClass = "Mousepad";
        desktop->front = other;
        if (c.restart) {
            model->restart();
        } else {
            model->retry();
        }
        EXPECT_EQ(model->bar().value().kind, Kind::processing);
        EXPECT_TRUE(model->hasEscapeHotKey());
        ASSERT_TRUE(drive([&] { return model->pendingDelivery().has_value(); }));
        model->deliverPending();
        ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
        ASSERT_EQ(desktop->pastes.size(), 1u);
        EXPECT_EQ(desktop->pastes[0].target, other);
        EXPECT_TRUE(endsWithWords(desktop->pastes[0].text, "go forward ten meters"));
        EXPECT_TRUE(idleAndFree());
        clock->advance(std::chrono::milliseconds(300));
        queue->runUntilIdle();
        // This second desktop is built just to read its default front application, which puts the
        // shared one back as the next case expects it.
        RecordingDesktop fresh(queue);
        desktop->front = fresh.front;
    }
}

TEST_F(AppModelDictation, ARetryWhileThisProgramIsInFrontKeepsNoTarget) {
    standin().script(json{{"path", kFinishPath},
                          {"times", 0},
                          {"status", 429},
                          {"json", {{"error", "rate_limited"}}}});
    dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
    ASSERT_TRUE(model->canRetry().value());
    standin().clear();
    RunningApplication self;
    // The test's own process ID makes the front application count as this program.
    self.processID = static_cast<int>(::getpid());
    desktop->front = self;
    model->retry();
    ASSERT_TRUE(drive([&] { return model->pendingDelivery().has_value(); }));
    model->deliverPending();
    ASSERT_TRUE(until([&] { return !model->operationID().value(); }));
    ASSERT_EQ(desktop->pastes.size(), 1u);
    EXPECT_EQ(desktop->pastes[0].target, std::nullopt)
        << "the failed job's end left no target, and this program is not one";
}

}  // namespace
}  // namespace dovra::test
