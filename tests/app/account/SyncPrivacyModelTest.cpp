// The sync and privacy page's model: its scope operations, device switch, sync run and erase
// against the stand-in, and its retention and recovery rows over the account's settings.

#include "SyncPrivacyFixture.hpp"

#include "foundation/Localization.hpp"
#include "meetings/Recording.hpp"
#include "meetings/RecordingStore.hpp"
#include "stores/HistoryStore.hpp"
#include "tests/support/MainQueueWatchdog.hpp"

#include <chrono>
#include <functional>

namespace dovra::test {
namespace {

using Strings = std::vector<std::string>;

// Expected texts are looked up by key, so rewording one in the table does not break a test.
std::string veltan(const std::string& key) { return l10n::text(key, l10n::kAppTable); }

class SyncPrivacyModelTest : public SyncPrivacyFixture {};

TEST_F(SyncPrivacyModelTest, ScopeOperations) {
    // One action from a given set of scopes. The last three fields are whether the store notes the
    // settings as switched off, whether the entry kept before the action was pushed, and whether a
    // sync run followed.
    struct Case {
        const char* name;
        Strings start;
        std::function<MainTaskHandle(SyncPrivacyModel&)> action;
        std::optional<Strings> consent;  // the consent request's "scopes"; none: nothing sent
        Strings stored;
        bool settingsOff;
        bool historyQueued;
        bool followUpSync;
    };
    // Switching something on sends the whole resulting set, not the change: from dictionary and
    // pref, adding text sends dictionary, memo and pref. Switching off sends no consent and runs
    // no sync. Audio depends on text, so audio on from nothing gives audio and memo, and text off
    // from all four scopes leaves dictionary and pref.
    const std::vector<Case> cases = {
        {"settings on",
         {},
         [](SyncPrivacyModel& s) { return s.setSettings(true); },
         Strings{"dictionary", "pref"},
         {"dictionary", "pref"},
         false,
         false,
         true},
        {"settings off",
         {"dictionary", "memo", "pref"},
         [](SyncPrivacyModel& s) { return s.setSettings(false); },
         std::nullopt,
         {"memo"},
         true,
         false,
         false},
        {"text on with the existing texts",
         {"dictionary", "pref"},
         [](SyncPrivacyModel& s) { return s.chooseExisting(true); },
         Strings{"dictionary", "memo", "pref"},
         {"dictionary", "memo", "pref"},
         false,
         true,
         true},
        {"text on for new texts only",
         {"dictionary", "pref"},
         [](SyncPrivacyModel& s) { return s.chooseExisting(false); },
         Strings{"dictionary", "memo", "pref"},
         {"dictionary", "memo", "pref"},
         false,
         false,
         true},
        {"text off takes audio along",
         {"audio", "dictionary", "memo", "pref"},
         [](SyncPrivacyModel& s) { return s.setText(false); },
         std::nullopt,
         {"dictionary", "pref"},
         false,
         false,
         false},
        {"audio on brings text",
         {},
         [](SyncPrivacyModel& s) { return s.setAudio(true); },
         Strings{"audio", "memo"},
         {"audio", "memo"},
         false,
         false,
         true},
        {"audio off",
         {"audio", "memo"},
         [](SyncPrivacyModel& s) { return s.setAudio(false); },
         std::nullopt,
         {"memo"},
         false,
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from sync off, erased at the service too.
        account_->sync()->disable(true);
        // Added while sync is off, so it stands for a text that existed before the user chose. Its
        // id is searched for in the pushes below.
        const std::string entry =
            account_->history()
                .add(std::string("kept before: ") + c.name, "dictation", clock_->date())
                .id;
        // Clears the outbox and moves the starting point of sent and consents, so the erase above
        // and this preparation do not count as the action's requests.
        startWith(c.start);

        finish(c.action(*screen_));

        const std::vector<nlohmann::json> bodies = consents();
        if (c.consent) {
            ASSERT_EQ(bodies.size(), 1u);
            // A missing key falls back to an empty list, or to false on the next line, and so
            // fails the comparison.
            EXPECT_EQ(bodies[0].value("scopes", Strings{}), *c.consent);
            EXPECT_EQ(bodies[0].value("enabled", false), true);
        } else {
            EXPECT_TRUE(bodies.empty());
        }
        EXPECT_EQ(stored(), c.stored);
        EXPECT_EQ(account_->syncStore()->settingsOff(), c.settingsOff);
        bool queued = false;
        // The entry may be in any of the pushes, so one hit is enough. It is expected in the case
        // that takes the existing texts along and in no other.
        for (const RecordedRequest& push : sent(kPush)) {
            queued = queued || push.body.find(entry) != std::string::npos;
        }
        EXPECT_EQ(queued, c.historyQueued);
        // A pull is the sign that a sync run took place.
        EXPECT_EQ(!sent(kPull).empty(), c.followUpSync);
        // The page shows what the store holds, and the action is over.
        EXPECT_EQ(screen_->scopes(), std::set<std::string>(c.stored.begin(), c.stored.end()));
        EXPECT_FALSE(screen_->busy());
        EXPECT_EQ(screen_->message(), std::nullopt);
    }
}

// Nothing is prepared, so these are the values of an account without stored sync state or
// settings. Off here is not the same as paused, which takes a device switch that was turned off.
TEST_F(SyncPrivacyModelTest, ANewAccountShowsSyncOff) {
    finish(screen_->refresh());
    EXPECT_TRUE(screen_->scopes().empty());
    EXPECT_FALSE(screen_->deviceOn());
    EXPECT_FALSE(screen_->settingsOn());
    EXPECT_FALSE(screen_->textOn());
    EXPECT_FALSE(screen_->audioOn());
    EXPECT_FALSE(screen_->paused());
    EXPECT_EQ(screen_->pending(), 0);
    EXPECT_EQ(screen_->errorText(), "");
    EXPECT_EQ(screen_->retention(), 30);
    EXPECT_EQ(screen_->textRetention(), 0);
    EXPECT_FALSE(screen_->autoRecovery());
    // Formatted even when nothing waits.
    EXPECT_EQ(screen_->pendingText(), l10n::textFormat("sync.pending", l10n::kAppTable, {"0"}));
}

TEST_F(SyncPrivacyModelTest, TheDeviceSwitchResumesWithTheSettingsAndPauses) {
    finish(screen_->setDeviceEnabled(true));
    EXPECT_TRUE(screen_->deviceOn());
    EXPECT_TRUE(screen_->settingsOn()) << "resumed with the settings scopes";
    EXPECT_FALSE(screen_->textOn());
    EXPECT_FALSE(sent(kPull).empty()) << "a sync run follows";

    // A stored error shows while the device takes part, and gives way to the paused note.
    account_->syncStore()->setLastError("sync_erased_elsewhere");
    finish(screen_->refresh());
    EXPECT_EQ(screen_->errorText(), veltan("sync.error.sync_erased_elsewhere"));
    // Pausing moves the scopes aside instead of dropping them: the active list becomes empty while
    // resumeScopes keeps dictionary and pref for the next start.
    finish(screen_->setDeviceEnabled(false));
    EXPECT_TRUE(screen_->paused());
    EXPECT_FALSE(screen_->deviceOn());
    // The error is not shown while the device is paused, though nothing here removed it from the
    // store.
    EXPECT_EQ(screen_->errorText(), "");
    EXPECT_EQ(stored(), Strings{});
    EXPECT_EQ(account_->syncStore()->resumeScopes(), (Strings{"dictionary", "pref"}));

    // Back on: the saved scopes return.
    finish(screen_->setDeviceEnabled(true));
    EXPECT_FALSE(screen_->paused());
    EXPECT_EQ(stored(), (Strings{"dictionary", "pref"}));
}

TEST_F(SyncPrivacyModelTest, CancellingTheExistingDataDialogSendsNothing) {
    startWith({"dictionary", "pref"});
    // An empty handle means no action was started. The page just raises the question, and
    // chooseExisting or dismissExisting settles it.
    EXPECT_FALSE(screen_->setText(true)) << "turning text on only asks";
    queue_->runUntilIdle();
    EXPECT_TRUE(screen_->askExisting());
    EXPECT_FALSE(screen_->textOn());
    screen_->dismissExisting();
    queue_->runUntilIdle();
    EXPECT_FALSE(screen_->askExisting());
    EXPECT_FALSE(screen_->textOn());
    // The count was taken before the refresh in startWith, so this also shows that reading the
    // page sends nothing.
    EXPECT_TRUE(standin().requests().size() == seen_) << "no request at all";
    EXPECT_EQ(stored(), (Strings{"dictionary", "pref"}));
}

TEST_F(SyncPrivacyModelTest, AnUnavailableServiceShowsItsMessageAndRunsNoSync) {
    // Answers one consent request with the failure; the second attempt at the end of the test is
    // served normally.
    standin().script(
        {{"path", kConsent}, {"status", 503}, {"json", {{"error", "sync_unavailable"}}}});
    finish(screen_->setSettings(true));
    // The service's code is turned into a text of the page, not shown as it came.
    EXPECT_EQ(screen_->message(), veltan("err.unavailable"));
    EXPECT_FALSE(screen_->busy());
    EXPECT_FALSE(screen_->settingsOn()) << "the switch shows off again";
    EXPECT_TRUE(sent(kPull).empty()) << "no sync run after a failed enable";
    EXPECT_TRUE(sent(kPush).empty());

    // The next action starts without the old message.
    finish(screen_->setSettings(true));
    EXPECT_EQ(screen_->message(), std::nullopt);
    EXPECT_TRUE(screen_->settingsOn());
}

TEST_F(SyncPrivacyModelTest, AHeldConsentKeepsThePageBusyWhileRetentionStaysUsable) {
    standin().script({{"path", kConsent}, {"hold", true}, {"then", "serve"}});
    // The handle is kept because the page is dropped further down and the action must still be
    // followed to its end.
    const MainTaskHandle action = screen_->setSettings(true);
    queue_->runUntilIdle();
    standin().waitForHeld(kConsent, 1);
    queue_->runUntilIdle();
    EXPECT_TRUE(screen_->busy());
    EXPECT_FALSE(screen_->settingsOn()) << "no value before the action's refresh";

    // The retention rows act at once while the sync action waits.
    screen_->pickAudioRetention(7);
    EXPECT_EQ(screen_->retention(), 7);
    screen_->setAutoRecovery(true);
    EXPECT_TRUE(screen_->autoRecovery());

    // The page may go; the action goes on and ends.
    std::weak_ptr<SyncPrivacyModel> weak = screen_;
    // Drops the fixture's own reference; TearDown allows for a page that is already gone.
    screen_.reset();
    EXPECT_FALSE(weak.expired()) << "the running action keeps its screen";
    standin().release(kConsent);
    finish(action);
    EXPECT_EQ(stored(), (Strings{"dictionary", "pref"}));
    EXPECT_FALSE(sent(kPull).empty()) << "and its sync run";
    // finish also empties the queue after the action ends, so the last references held by queued
    // work are gone too.
    EXPECT_TRUE(weak.expired()) << "let go once the action ended";
}

TEST_F(SyncPrivacyModelTest, EraseTurnsSyncOffAndEmptiesTheOutbox) {
    startWith({"dictionary", "memo", "pref"});
    // Something waits to be sent.
    account_->history().add("waiting", "dictation", clock_->date());
    finish(screen_->refresh());
    EXPECT_EQ(screen_->pending(), 1);
    EXPECT_EQ(screen_->pendingText(), l10n::textFormat("sync.pending", l10n::kAppTable, {"1"}));

    // Asking just opens the confirmation. Nothing is sent until erase, as the single consent
    // request below shows.
    screen_->askErase();
    EXPECT_TRUE(screen_->confirmErase());
    finish(screen_->erase());
    EXPECT_FALSE(screen_->confirmErase());
    const std::vector<nlohmann::json> bodies = consents();
    ASSERT_EQ(bodies.size(), 1u);
    // The whole body is compared, so an extra field such as a list of scopes would fail as well.
    EXPECT_EQ(bodies[0], (nlohmann::json{{"enabled", false}, {"deleteRemote", true}}));
    EXPECT_TRUE(screen_->scopes().empty()) << "no pending row and no erase button";
    EXPECT_EQ(screen_->pending(), 0);
    EXPECT_FALSE(screen_->deviceOn());
}

TEST_F(SyncPrivacyModelTest, SyncNowShowsTheCountGroupedAndTheRunsFailure) {
    startWith({"dictionary", "pref"});
    account_->syncStore()->update([](SyncState& state) {
        // Large enough for a thousands separator to appear. The operations go straight into the
        // outbox as deletions, so no dictionary items have to exist.
        for (int i = 0; i < 1234; ++i) {
            SyncOp op;
            op.opID = "op-" + std::to_string(i);
            op.collection = "dictionary";
            op.itemID = "term-" + std::to_string(i);
            op.deleted = true;
            state.outbox.push_back(op);
        }
    });
    finish(screen_->refresh());
    // Grouped in the number locale as it is at each drawing.
    for (const auto& [locale, grouped] :
         {std::pair{"en_US.UTF-8", "1,234"}, std::pair{"de_DE.UTF-8", "1.234"}}) {
        // Set for one pass and restored at its end. There is no refresh in between, so the text
        // must be formatted at each call and not kept from the first.
        ScopedEnv numbers("LC_ALL", locale);
        EXPECT_EQ(screen_->pendingText(),
                  l10n::textFormat("sync.pending", l10n::kAppTable, {std::string(grouped)}));
    }

    // The outbox is full, so the run has something to push and meets this failure there.
    standin().script({{"path", kPush}, {"status", 503}, {"json", {{"error", "sync_busy"}}}});
    finish(screen_->syncNow());
    EXPECT_EQ(screen_->message(), veltan("err.busy"));
    EXPECT_FALSE(screen_->busy());
}

// --- retention and recovery --------------------------------------------------------------------

TEST_F(SyncPrivacyModelTest, TextRetentionWaitsForTheConfirmation) {
    // Ages are counted back from the fake clock. The old recording lies 40 * 86,400 = 3,456,000
    // seconds back and the recent one 864,000, one on each side of the 30-day limit used below.
    const Date now = clock_->date();
    RecordingStore& recordings = *account_->recordings();
    const Recording old =
        recordings.create("Old meeting", RecordingSource::recording,
                          Date{now.secondsSince2001 - 40 * 86'400.0}, RecordingState::ready);
    const Recording recent =
        recordings.create("Recent meeting", RecordingSource::recording,
                          Date{now.secondsSince2001 - 10 * 86'400.0}, RecordingState::ready);
    finish(screen_->refresh());

    // A pick waits: nothing stored, nothing deleted, the picker keeps its value.
    screen_->pickTextRetention(30);
    EXPECT_EQ(screen_->pendingTextRetention(), 30);
    EXPECT_EQ(screen_->textRetention(), 0);
    // No value at all, which is different from a stored 0: the pick has not touched the settings.
    EXPECT_EQ(defaults_->value(key(DovraAccount::textRetentionKeyPrefix)), std::nullopt);
    EXPECT_TRUE(recordings.load(old.id).has_value());

    // Cancelled: as it was.
    screen_->cancelPendingTextRetention();
    EXPECT_EQ(screen_->pendingTextRetention(), std::nullopt);
    EXPECT_EQ(screen_->textRetention(), 0);
    EXPECT_EQ(defaults_->value(key(DovraAccount::textRetentionKeyPrefix)), std::nullopt);
    EXPECT_TRUE(recordings.load(old.id).has_value());

    // Applied: the choice is stored before it is cleared, the old recording goes and its
    // deletion is recorded for sync.
    screen_->pickTextRetention(30);
    screen_->applyPendingTextRetention();
    EXPECT_EQ(screen_->pendingTextRetention(), std::nullopt);
    // Checked before the queue runs: the picker shows the new value at once and must not fall back
    // to 0 while the work is under way. The same check after readEnds shows that the fresh read
    // agrees.
    EXPECT_EQ(screen_->textRetention(), 30);
    readEnds();
    EXPECT_EQ(screen_->textRetention(), 30);
    EXPECT_EQ(defaults_->integerValue(key(DovraAccount::textRetentionKeyPrefix)), 30);
    EXPECT_FALSE(recordings.load(old.id).has_value());
    EXPECT_TRUE(recordings.load(recent.id).has_value());
    // The tombstone lets sync pass the deletion on. The recent recording must have none, or it
    // would be reported as deleted while it is still here.
    EXPECT_TRUE(account_->syncStore()->hasTextTombstone(old.id));
    EXPECT_FALSE(account_->syncStore()->hasTextTombstone(recent.id));

    // "Keep" applies at once.
    screen_->pickTextRetention(0);
    // Keeping texts deletes nothing, so there is nothing to confirm. The 0 is stored as a value of
    // its own.
    EXPECT_EQ(screen_->pendingTextRetention(), std::nullopt);
    EXPECT_EQ(screen_->textRetention(), 0);
    readEnds();
    EXPECT_EQ(defaults_->integerValue(key(DovraAccount::textRetentionKeyPrefix)), 0);
}

TEST_F(SyncPrivacyModelTest, AudioRetentionAndRecoveryApplyAtOnce) {
    // Goes through the model's own list of choices, so a choice added there is tested too. The
    // value is checked before and after the read, as it must neither lag nor jump back.
    for (int days : DovraAccount::audioRetentionChoices) {
        SCOPED_TRACE(days);
        screen_->pickAudioRetention(days);
        EXPECT_EQ(screen_->retention(), days);
        readEnds();
        EXPECT_EQ(screen_->retention(), days);
        EXPECT_EQ(defaults_->integerValue(key(DovraAccount::audioRetentionKeyPrefix)), days);
    }
    screen_->setAutoRecovery(true);
    EXPECT_TRUE(screen_->autoRecovery());
    EXPECT_EQ(defaults_->boolValue("autoRecoveryEnabled." + account_->folder()), true);
    screen_->setAutoRecovery(false);
    // Switching off stores false rather than removing the key. Both directions are in the settings
    // as soon as the call returns.
    EXPECT_EQ(defaults_->boolValue("autoRecoveryEnabled." + account_->folder()), false);
}

TEST_F(SyncPrivacyModelTest, StoredValuesOutsideTheChoicesShowTheDefaults) {
    // 60 is stored for both settings but is not offered for either, so the page falls back to 0
    // for texts and 30 for audio, as for a new account.
    defaults_->set(key(DovraAccount::textRetentionKeyPrefix), std::int64_t{60});
    defaults_->set(key(DovraAccount::audioRetentionKeyPrefix), std::int64_t{60});
    finish(screen_->refresh());
    EXPECT_EQ(screen_->textRetention(), 0);
    EXPECT_EQ(screen_->retention(), 30);
}

// On a slow disk, over a full outbox: showing the page and confirming a text retention that
// deletes a recording are short turns of the main thread; the state is decrypted, the old
// recording removed and the tombstone written in the pool, and the page shows them after.
TEST_F(SyncPrivacyModelTest, ThePagesReadAndTheRetentionLeaveTheMainThreadFree) {
    startWith({"dictionary", "memo"});
    account_->syncStore()->update([](SyncState& state) {
        // A large state makes decrypting it noticeable. The first 500 operations are for texts and
        // the other 2000 for the dictionary.
        for (int i = 0; i < 2500; ++i) {
            SyncOp op;
            op.opID = "op-" + std::to_string(i);
            op.collection = i < 500 ? "memo" : "dictionary";
            op.itemID = "item-" + std::to_string(i);
            op.deleted = true;
            state.outbox.push_back(op);
        }
    });
    const Date now = clock_->date();
    const Recording old = account_->recordings()->create("Old meeting", RecordingSource::recording,
                                                         Date{now.secondsSince2001 - 40 * 86'400.0},
                                                         RecordingState::ready);
    // Wraps the fixture's queue to measure turns of the main thread. The second page posts through
    // it, while the fixture's own page keeps using the plain queue.
    auto dog = std::make_shared<MainQueueWatchdog>(queue_);
    auto page = SyncPrivacyModel::create(account_, dog, pool_);
    constexpr std::chrono::milliseconds kFlush(200);
    // Created after the state and the recording are written, so the preparation is not slowed
    // down. Its delay is also the limit at the end, so one flush on the main thread would be
    // enough to fail.
    SlowDisk disk(dog, kFlush);

    dog->reset();
    SpawnedTask<void> shown;
    {
        // The press is a direct call and not work from the queue, so it is marked as a turn by
        // hand to be measured. The block ends the turn before the test waits for the result.
        auto turn = dog->turn();
        shown = page->refresh();
    }
    EXPECT_TRUE(page->reading());
    EXPECT_FALSE(page->loaded()) << "nothing is read on the press";
    finish(shown);
    EXPECT_TRUE(page->loaded());
    EXPECT_EQ(page->pending(), 2500);

    page->pickTextRetention(30);
    {
        auto turn = dog->turn();
        page->applyPendingTextRetention();
    }
    EXPECT_EQ(page->textRetention(), 30);
    // readEnds watches the fixture's page, so the wait for this one is written out.
    ASSERT_TRUE(queue_->runUntil([&] { return !page->reading(); }));
    queue_->runUntilIdle();
    EXPECT_FALSE(account_->recordings()->load(old.id).has_value());
    EXPECT_TRUE(account_->syncStore()->hasTextTombstone(old.id));
    // Without a single flush the next two checks would pass for nothing; this shows that the slow
    // disk was really used.
    EXPECT_GT(disk.flushes(), 0);
    EXPECT_EQ(disk.flushesOnMain(), 0);
    EXPECT_LT(dog->longestSleep(), kFlush);
}

TEST(SyncPrivacyTexts, RetentionLabels) {
    EXPECT_EQ(SyncPrivacyModel::retentionLabel(0), veltan("retention.never"));
    EXPECT_EQ(SyncPrivacyModel::retentionLabel(90),
              l10n::textFormat("retention.days", l10n::kAppTable, {90LL}));
    // Comparing with the same formatted text would also pass if the number were lost from it, so
    // the digits are looked for as well.
    EXPECT_NE(SyncPrivacyModel::retentionLabel(90).find("90"), std::string::npos);
}

}  // namespace
}  // namespace dovra::test
