// The model's answers around dictation: hot keys from the shortcut choices, the hold key and
// accessibility trust, the one-time onboarding alert, lock and sleep.

#include "tests/app/model/AppModelFixture.hpp"

#include "foundation/Localization.hpp"
#include "shortcuts/ShortcutDefaults.hpp"

namespace dovra::test {
namespace {

using Kind = AppModel::Bar::Kind;

class AppModelState : public AppModelFixture {
protected:
    // The trust timer ticks every 2000 ms of virtual time, so one call covers exactly one tick.
    // Advancing the clock only posts the tick's work; the model's values change once the queue has
    // been run.
    void passTrustTick() {
        clock->advance(std::chrono::milliseconds(2000));
        queue->runUntilIdle();
    }
};

TEST_F(AppModelState, TheToggleKeyFollowsTheChoiceAndARefusalIsShown) {
    // The choice is stored before the second model is made, because the model reads it while it is
    // set up. The first model is dropped beforehand so that two models never hold keys on the same
    // desktop.
    defaults->set(ShortcutDefaults::kToggleChoiceKey, "controlShift");
    model = nullptr;
    makeModel();
    startSignedIn();
    // 4608 is the modifier value the model registers for controlShift, 768 the one for
    // commandShift and 6144 the one for controlOption.
    EXPECT_TRUE(desktop->isRegistered(kToggleKeyCode, 4608));
    EXPECT_FALSE(model->shortcutError().value());

    model->setToggleChoice(ToggleShortcutChoice::commandShift);
    EXPECT_FALSE(desktop->isRegistered(kToggleKeyCode, 4608)) << "the old combination is freed";
    EXPECT_TRUE(desktop->isRegistered(kToggleKeyCode, 768));
    EXPECT_EQ(defaults->stringValue(ShortcutDefaults::kToggleChoiceKey), "commandShift");

    // This combination was freed by the change above, so the failure comes from the refusal set
    // and not from a registration that is still live.
    desktop->refused.insert({kToggleKeyCode, 4608});
    model->setToggleChoice(ToggleShortcutChoice::controlShift);
    EXPECT_EQ(model->shortcutError().value(),
              l10n::text("mac.shortcuts.unavailable", l10n::kAppTable));
    // Choosing a combination that registers clears the error left by the refused one.
    model->setToggleChoice(ToggleShortcutChoice::controlOption);
    EXPECT_FALSE(model->shortcutError().value());
    EXPECT_TRUE(desktop->isRegistered(kToggleKeyCode, 6144));
}

TEST_F(AppModelState, TheHoldKeyRunsOnlyWithTrustAndAwake) {
    // Trust is read during the start, so it has to be off before the model starts.
    desktop->trusted = false;
    startSignedIn();
    EXPECT_FALSE(desktop->holdRunning);
    EXPECT_FALSE(model->accessibilityTrusted().value());

    desktop->trusted = true;  // granted while the program runs
    passTrustTick();
    EXPECT_TRUE(model->accessibilityTrusted().value());
    EXPECT_TRUE(desktop->holdRunning);
    EXPECT_EQ(desktop->holdKey, holdKeyCode(model->holdChoice().value()));

    model->setHoldChoice(HoldKeyChoice::off);
    // Choosing off hands the desktop an empty key code. Both changes of choice reach the desktop
    // at once, without a tick or a turn of the queue.
    EXPECT_EQ(desktop->holdKey, std::nullopt);
    model->setHoldChoice(HoldKeyChoice::rightOption);
    EXPECT_EQ(desktop->holdKey, std::optional<std::uint16_t>(61));

    // Revoked while asleep: waking keeps the hold key stopped.
    model->suspendForLockOrSleep(AppModel::Suspension::systemAsleep);
    EXPECT_FALSE(desktop->holdRunning);
    // Trust is withdrawn only after the suspension, and the clock stands still from here on. No
    // tick can notice the change, so the wake itself has to read trust before it decides about the
    // hold key. The answer to that read is posted, which is why the queue is run before the
    // checks.
    desktop->trusted = false;
    model->resumeAfterUnlockOrWake(AppModel::Suspension::systemAsleep);
    queue->runUntilIdle();
    EXPECT_FALSE(model->accessibilityTrusted().value());
    EXPECT_FALSE(desktop->holdRunning);
}

// The clock's thread compares what the desktop last heard with what the model applied; only a
// change, or nothing heard, costs the main thread a turn and a read.
TEST_F(AppModelState, ATrustTickWakesTheMainQueueOnlyForAChangeOrWhenNothingIsHeard) {
    startSignedIn();
    passTrustTick();  // the first reads (at start, the onboarding's, the first tick) are behind
    ASSERT_TRUE(model->accessibilityTrusted().value());

    struct Case {
        const char* what;
        bool heard;
        bool trusted;
        std::size_t posts;  // to the main queue, each one read
        bool applied;
    };
    // The rows depend on their order, since each starts from the value the row before it applied.
    // "Still off" costs no post only because "switched off" has already applied false. When
    // nothing is heard the tick posts a read even if the answer turns out to be the same, as in
    // the fourth row, where false is applied over false.
    const Case cases[] = {
        {"unchanged", true, true, 0, true},
        {"switched off", true, false, 1, false},
        {"still off", true, false, 0, false},
        {"nothing heard", false, false, 1, false},
        {"switched on, not yet heard", false, true, 1, true},
        {"heard on", true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        desktop->trustHeard = c.heard;
        desktop->trusted = c.trusted;
        // Up to just before the tick, then the tick alone: what else the model timed (the
        // practice prompt after trust is given) is run first.
        clock->advance(std::chrono::milliseconds(1900));
        queue->runUntilIdle();
        // Reads made during the first 1900 ms are left out of the count. The two steps add up to
        // 2000 ms, so the tick falls in the last 100 ms of every row.
        const int reads = desktop->trustReads;
        clock->advance(std::chrono::milliseconds(100));
        // Counted before the queue runs, this is what the tick itself posted. The single item then
        // calls for a read, whose answer is posted and run in the same turn below.
        EXPECT_EQ(queue->pending(), c.posts);
        queue->runUntilIdle();
        EXPECT_EQ(static_cast<std::size_t>(desktop->trustReads - reads), c.posts);
        EXPECT_EQ(model->accessibilityTrusted().value(), c.applied);
        EXPECT_EQ(desktop->holdRunning, c.applied) << "the hold key follows at the same tick";
    }
}

TEST_F(AppModelState, TheHoldKeyDrivesADictation) {
    startSignedIn();
    ASSERT_TRUE(desktop->onPress);
    EXPECT_TRUE(desktop->onPress());
    // The desktop's recording question is answered with yes straight after the press, while the
    // engine's own state may still need time to get there, hence the wait that follows.
    EXPECT_TRUE(desktop->isRecording());
    ASSERT_TRUE(until([&] { return engine->state().value().isRecording(); }));
    desktop->onRelease();
    ASSERT_TRUE(drive([&] { return !model->isBusy(); }));
    EXPECT_TRUE(idleAndFree());
    // The lower bound allows for hands-free being ended more than once in an operation.
    EXPECT_GE(desktop->handsFreeEnded, 1) << "hands-free ends with the operation";
}

TEST_F(AppModelState, TheOnboardingAlertShowsOnceWhateverTheAnswer) {
    desktop->trusted = false;
    // The desktop reports this key as the reason trust is missing, and the model puts its
    // localized text into the body of the alert.
    desktop->gapKey = "access.bus_disabled";
    startSignedIn();
    clock->advance(std::chrono::milliseconds(1000));
    queue->runUntilIdle();
    ASSERT_EQ(desktop->alerts.size(), 1u);
    EXPECT_NE(desktop->alerts[0].body.find(l10n::text("access.bus_disabled", l10n::kAppTable)),
              std::string::npos)
        << "the alert names what stands in the way";
    // The flag is stored when the alert is shown, before any answer is given. A program that quits
    // with the alert still open therefore does not ask again.
    EXPECT_EQ(defaults->boolValue(AppModel::kOnboardedKey), true);
    desktop->alertAnswer(0);
    EXPECT_EQ(desktop->trustRequests, 1);
    ASSERT_EQ(desktop->panesOpened.size(), 1u);
    EXPECT_EQ(desktop->panesOpened[0], SettingsPane::accessibility);

    // The next start of the program does not ask again.
    model = nullptr;
    // The new model shares the defaults and the desktop with the old one. Trust is still off, so
    // only the stored flag keeps a second alert away.
    makeModel();
    model->start();
    clock->advance(std::chrono::milliseconds(1000));
    queue->runUntilIdle();
    EXPECT_EQ(desktop->alerts.size(), 1u);
}

TEST_F(AppModelState, LockingWhileATextWaitsPastesNothing) {
    startSignedIn();
    dictateUntilTheEnd(Take().silence(0.3).speech().silence(0.5));
    ASSERT_TRUE(model->pendingDelivery().has_value());
    model->suspendForLockOrSleep(AppModel::Suspension::screenLocked);
    clock->advance(std::chrono::milliseconds(500));
    queue->runUntilIdle();
    // The delivery is asked for outright after the lock, so the absence of a paste does not depend
    // on a timer that failed to fire.
    model->deliverPending();
    queue->runUntilIdle();
    EXPECT_TRUE(desktop->pastes.empty());
    EXPECT_TRUE(idleAndFree());
    EXPECT_FALSE(desktop->holdRunning);
    model->resumeAfterUnlockOrWake(AppModel::Suspension::screenLocked);
    queue->runUntilIdle();
    EXPECT_TRUE(desktop->holdRunning) << "the hold key comes back; nothing resumes";
    EXPECT_EQ(model->bar().value().kind, Kind::hidden);
}

TEST_F(AppModelState, TranslationChoicesComeFromThePreferences) {
    startSignedIn();
    EXPECT_EQ(model->translationTarget().value(), "");
    model->setTranslationTarget("de");
    EXPECT_EQ(model->translationTarget().value(), "de");
    ASSERT_FALSE(model->quickTranslations().value().empty());
    // A chosen target moves to the front of the quick list, which holds three entries at most, and
    // is saved in the account's preferences as well.
    EXPECT_EQ(model->quickTranslations().value().front(), "de");
    EXPECT_LE(model->quickTranslations().value().size(), 3u);
    EXPECT_EQ(account->preferences().load().recentTranslations.front(), "de");
}

}  // namespace
}  // namespace dovra::test
