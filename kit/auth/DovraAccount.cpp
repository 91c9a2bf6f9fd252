/*
 * Builds the stores and services of one signed-in account on a folder named after its uid, and
 * governs how they close, are erased and are kept tidy. Many of them get a callback from
 * isCurrent(), which turns false once close() ends the shared lifetime, so work still running can
 * notice that the account is gone. erase() closes first and then removes data store by store, with
 * the folder near the end. performMaintenance() applies the retention settings, clears leftovers
 * and runs the voice evidence upkeep under a time limit.
 */
#include "auth/DovraAccount.hpp"

#include "auth/AccountLifetime.hpp"
#include "foundation/AtomicWrite.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/RaceWithTimeout.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/UserDefaults.hpp"
#include "meetings/MeetingService.hpp"
#include "meetings/RecordingProcessor.hpp"
#include "meetings/RecordingStore.hpp"
#include "personalization/DictationEvidence.hpp"
#include "personalization/PersonalizationService.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "storage/AccountPaths.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/CustomTextStore.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/AudioSyncService.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"
#include "usage/DictationTimeSaved.hpp"
#include "usage/TimeSavedService.hpp"
#include "usage/TimeZone.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace dovra {

namespace {

std::vector<std::string> lowercased(const std::vector<std::string>& ids) {
    std::vector<std::string> result;
    result.reserve(ids.size());
    for (const std::string& id : ids) result.push_back(lowercasedRoot(id));
    return result;
}

template <std::size_t N>
bool isAllowed(const std::array<int, N>& choices, std::int64_t value) {
    return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// A stored number that is not among the choices counts as not set. It is compared at its full 64
// bits before the cast, so 4294967303 is not cut down to 7 and mistaken for a valid choice.
template <std::size_t N>
int allowedSetting(const UserDefaults& defaults, const std::string& key,
                   const std::array<int, N>& choices, int fallback) {
    const std::optional<std::int64_t> stored = defaults.integerValue(key);
    if (stored && isAllowed(choices, *stored)) return static_cast<int>(*stored);
    return fallback;
}

}  // namespace

// `folder_` reads user.uid before `user_` takes the user by move, and `directory_` builds on
// `folder_`. Members are initialized in the order the class declares them, not in the order of
// this list, so the declarations must keep these three in that sequence.
DovraAccount::DovraAccount(SignedInUser user, std::shared_ptr<DovraAPI> api,
                           std::shared_ptr<const SecureBox> box, std::filesystem::path root,
                           std::shared_ptr<UserDefaults> defaults,
                           std::vector<std::string> ownAppIDs, std::shared_ptr<const Clock> clock,
                           EvidenceUpkeep evidenceUpkeep)
    : folder_(AccountPaths::folderName(user.uid)),
      defaults_(std::move(defaults)),
      directory_(root / "accounts" / folder_),
      lifetime_(std::make_shared<AccountLifetime>()),
      user_(std::move(user)),
      api_(std::move(api)),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      evidenceUpkeep_(std::move(evidenceUpkeep)),
      pool_(std::make_shared<ThreadPool>()) {
    // The history stops through its own closed flag, not the lifetime.
    history_ = std::make_shared<HistoryStore>(directory_, box, historyLimit);
    dictionary_ = std::make_shared<DictionaryStore>(directory_, box);
    preferences_ = std::make_shared<PreferencesStore>(folder_, defaults_);
    pending_ = std::make_unique<PendingJobStore>(directory_, box);
    customText_ = std::make_unique<CustomTextStore>(directory_, box, isCurrent());
    appStyles_ =
        std::make_unique<AppStyleStore>(directory_, box, isCurrent(), lowercased(ownAppIDs));
    // One object per store file in the process, so a store held past its account and this
    // account's never write over each other.
    recordings_ = RecordingStore::shared(directory_, box, clock_);
    recordingJobs_ = std::make_shared<RecordingProcessor>(
        recordings_, std::make_shared<MeetingService>(api_), isCurrent(), clock_);
    timeSavedService_ = TimeSavedService::shared(directory_, box, api_, isCurrent(), pool_);
    // Callers start out with the account's own service here, as with `voiceEvidence_` below. The
    // setters can replace either, while close() goes on working on `timeSavedService_` and
    // `evidence_`.
    timeSaved_ = timeSavedService_;

    // Holds the clock itself and not the account, so a store that outlives the account can still
    // ask for the time.
    auto now = [clock = clock_] { return clock->date(); };
    personalization_ = PersonalizationStore::shared(directory_, box, isCurrent(), now);
    personalizationService_ =
        std::make_shared<PersonalizationService>(api_, personalization_, isCurrent());
    evidence_ = VoiceEvidenceStore::shared(directory_, box, personalization_, isCurrent(), now,
                                           TimeZone::current());
    // Weakly: the evidence store may be held past the account, its stores not.
    evidence_->setMemoExists(
        [history = std::weak_ptr<HistoryStore>(history_),
         recordings = std::weak_ptr<RecordingStore>(recordings_)](const std::string& id) {
            if (auto entries = history.lock(); entries && entries->entry(id)) return true;
            auto meetings = recordings.lock();
            return meetings && meetings->load(id).has_value();
        });
    // Reads the setting at each call, so a changed retention takes effect without telling the
    // store. It captures the defaults and the key instead of `this`, because the evidence store
    // may outlive the account.
    evidence_->setRetentionDays([defaults = defaults_, key = settingsKey(audioRetentionKeyPrefix)] {
        return allowedSetting(*defaults, key, audioRetentionChoices, defaultAudioRetentionDays);
    });
    syncStore_ = SyncStore::shared(directory_, box, now);
    sync_ = SyncEngine::make(SyncEngine::Stores{syncStore_, api_, dictionary_, history_,
                                                preferences_, recordings_, personalization_},
                             "mac", isCurrent(), now);
    audioSync_ = std::make_shared<AudioSyncService>(api_, recordings_, history_, syncStore_,
                                                    isCurrent(), now);
    sync_->setAudio(audioSync_);
    voiceEvidence_ = evidence_;
    // Has to come last: the default copies `evidence_` and `personalizationService_`, which would
    // still be null earlier in the constructor.
    if (!evidenceUpkeep_) evidenceUpkeep_ = defaultEvidenceUpkeep();
}

DovraAccount::EvidenceUpkeep DovraAccount::defaultEvidenceUpkeep() const {
    // Copies of the shared pointers keep everything the job needs alive, so it does not depend on
    // the account while it runs on a pool thread.
    return [evidence = evidence_, service = personalizationService_, folder = folder_,
            defaults = defaults_](std::stop_token stop) {
        // With voice evidence inactive, nothing is learned from it, but entries past their time
        // are still removed.
        if (!evidence->isActive()) {
            evidence->pruneExpired();
            return;
        }
        // A store made on the spot from the same folder name and defaults reads the languages as
        // they are when the job runs, not as they were when it was set up.
        const std::vector<std::string> languages =
            PreferencesStore(folder, defaults).preferences().languages;
        const std::vector<std::string> system = systemPreferredLanguages();
        const std::string language = system.empty() ? std::string("en") : system.front();
        evidence->upkeep(*service, languages, language, {}, std::nullopt, std::move(stop));
    };
}

DovraAccount::~DovraAccount() = default;

std::function<bool()> DovraAccount::isCurrent() const {
    // Shares the lifetime object and not the account, so the callback can still be asked, and
    // answers false after close(), once the account has been destroyed.
    return [lifetime = lifetime_] { return lifetime->isOpen(); };
}

bool DovraAccount::isClosed() const { return !lifetime_->isOpen(); }

void DovraAccount::close() {
    // The lifetime ends before any store closes, so work that asks isCurrent() stops first. The
    // sync engine, the audio sync and the recording jobs have no close call here and depend on
    // that answer.
    lifetime_->close();
    history_->close();
    dictionary_->close();
    preferences_->close();
    recordings_->close();
    syncStore_->close();
    pending_->close();
    customText_->close();
    appStyles_->close();
    personalization_->close();
    evidence_->close();
    // Waits for a save under way, so none lands after the account has gone.
    timeSavedService_->close();
    // Closing already discards the voice evidence, not only erasing. It comes after
    // evidence_->close(), so the store is closed before it is emptied.
    evidence_->removeAll();
}

void DovraAccount::erase(const std::filesystem::path& temporaryDirectory) {
    // Goes on past any step that fails, so a partly removed account is removed as far as it can.
    ignoringFailure("erasure: closing", [&] { close(); });
    // Under the store's lock, raising its epoch, and refusing later writes.
    ignoringFailure("erasure: personalization", [&] { personalization_->erase(); });
    // close() ends with the same call, but if a step inside it throws, that end is not reached and
    // the failure is swallowed above; the repeat covers that case.
    ignoringFailure("erasure: voice evidence", [&] { evidence_->removeAll(); });
    // Marked first, so no write racing the erasure can bring a recording back.
    ignoringFailure("erasure: recordings", [&] {
        recordings_->markErased();
        recordings_->removeAll();
    });
    ignoringFailure("erasure: history", [&] { history_->erase(); });
    // Marked erased first, so no late change recreates the folder.
    ignoringFailure("erasure: sync state", [&] { syncStore_->erase(); });
    // Marked first, so no write racing the erasure can bring the file back.
    ignoringFailure("erasure: dictionary", [&] {
        dictionary_->markErased();
        dictionary_->clear();
    });
    // Marked erased under the store's lock first, so no save racing the erasure brings the
    // folder back.
    ignoringFailure("erasure: pending jobs", [&] { pending_->removeAll(); });
    // These preferences are kept in the user defaults under the account's folder name, so removing
    // the account folder below would not reach them.
    ignoringFailure("erasure: voice preferences", [&] {
        preferences_->markErased();
        preferences_->reset();
    });
    // Marked first, so a window still open on this account cannot bring a key back.
    settingsErased_ = true;
    // Each key has its own guard, so a failure to remove one does not keep the others.
    for (std::string_view prefix :
         {audioRetentionKeyPrefix, textRetentionKeyPrefix, autoRecoveryKeyPrefix}) {
        ignoringFailure("erasure: account settings",
                        [&] { defaults_->remove(settingsKey(prefix)); });
    }
    // Custom text and app styles have no step of their own above; their files lie in this folder
    // and go with it. It follows the stores' own erasure, which has marked them against writing
    // again.
    ignoringFailure("erasure: account folder", [&] {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    });
    ignoringFailure("erasure: temporary audio", [&] { removeTemporaryAudio(temporaryDirectory); });
}

void DovraAccount::removeTemporaryAudio(const std::filesystem::path& directory) {
    // Matches are gathered first and removed afterwards, because deleting entries while a
    // directory is being listed makes the listing unreliable. A directory that cannot be opened
    // gives no entries, and an error midway ends the listing but still removes what was found. A
    // file "notes.m4a" stays, since it lacks the "dovra-" prefix.
    std::vector<std::filesystem::path> doomed;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Imports keep the extension of the file they copy; playback writes a folder of parts.
        if (name.starts_with("dovra-") &&
            (name.ends_with(".m4a") || name.starts_with("dovra-import-") ||
             name.starts_with(PrivateTempDir::playFolderPrefix))) {
            doomed.push_back(it->path());
        }
    }
    for (const auto& file : doomed) {
        // remove_all removes a link in a folder's place, never what it points to.
        std::error_code ignored;
        std::filesystem::remove_all(file, ignored);
    }
}

bool DovraAccount::autoRecoveryEnabled() const {
    return defaults_->boolValue(settingsKey(autoRecoveryKeyPrefix)).value_or(false);
}

bool DovraAccount::refusesSettings(std::string_view name) const {
    // Depends on erasure and not on closing: an account that is merely closed can still store a
    // setting.
    if (!settingsErased_) return false;
    log::info("account: {} not stored, the account was erased", name);
    return true;
}

void DovraAccount::setAutoRecoveryEnabled(bool enabled) {
    if (refusesSettings("automatic recovery")) return;
    defaults_->set(settingsKey(autoRecoveryKeyPrefix), enabled);
}

int DovraAccount::audioRetentionDays() const {
    return allowedSetting(*defaults_, settingsKey(audioRetentionKeyPrefix), audioRetentionChoices,
                          defaultAudioRetentionDays);
}

void DovraAccount::setAudioRetentionDays(int days) {
    // A value outside the choices is dropped without a word and leaves the stored one in place;
    // the erasure check comes second, so its log line appears only for a value that would have
    // been stored.
    if (!isAllowed(audioRetentionChoices, days) || refusesSettings("audio retention")) return;
    defaults_->set(settingsKey(audioRetentionKeyPrefix), static_cast<std::int64_t>(days));
    // On a closed account the choice is kept but the recordings are left alone; the next
    // performMaintenance() on an open account applies it.
    if (isClosed()) return;
    recordings_->expireAudio(days);
}

int DovraAccount::textRetentionDays() const {
    return allowedSetting(*defaults_, settingsKey(textRetentionKeyPrefix), textRetentionChoices,
                          defaultTextRetentionDays);
}

void DovraAccount::setTextRetentionDays(int days) {
    if (!isAllowed(textRetentionChoices, days) || refusesSettings("text retention")) return;
    defaults_->set(settingsKey(textRetentionKeyPrefix), static_cast<std::int64_t>(days));
    // Applied at once, so a shorter period removes old texts now and not at the next maintenance.
    // On a closed account this does nothing, though the setting has been stored.
    applyTextRetention();
}

int DovraAccount::applyTextRetention(std::optional<Date> now) {
    if (isClosed()) return 0;
    // A recording whose memo change still waits keeps its text until the change is pushed.
    const std::vector<std::string> deleted = recordings_->deleteExpired(
        textRetentionDays(), now,
        [store = syncStore_](const std::string& id) { return store->hasPendingOp("memo", id); });
    // Only the ids that were really deleted get a tombstone in the sync state, so a recording held
    // back by its waiting change is not marked as gone.
    syncStore_->recordTextTombstones(deleted);
    return static_cast<int>(deleted.size());
}

VoiceOptions DovraAccount::voiceOptions(const std::optional<std::string>& appID) {
    const VoicePreferences preferences = preferences_->preferences();
    // The view points into `appID`, which the caller keeps alive for the whole call. Without an
    // app it stays empty, and the style lookup has only the general style from the preferences to
    // go by.
    std::optional<std::string_view> app;
    if (appID) app = *appID;
    std::string style = appStyles_->style(app, preferences.style);
    // The dictionary's text is drawn up within voiceDictionaryBudget and then passed through
    // personalization, which is given the same budget for its result.
    std::string dictionary = personalization_->promptLines(
        dictionary_->promptText(voiceDictionaryBudget), {}, voiceDictionaryBudget);
    std::string templateText = customText_->selectedTemplateText();
    return preferences.voiceOptions(std::move(dictionary), std::move(templateText),
                                    std::move(style));
}

void DovraAccount::setVoiceEvidence(std::shared_ptr<DictationEvidence> evidence) {
    voiceEvidence_ = std::move(evidence);
}

void DovraAccount::setTimeSaved(std::shared_ptr<DictationTimeSaved> timeSaved) {
    timeSaved_ = std::move(timeSaved);
}

void DovraAccount::setEvidenceUpkeep(EvidenceUpkeep upkeep) {
    // The lock covers only the exchange of the function; performMaintenance() may be fetching it
    // on another thread at that moment.
    std::lock_guard guard(upkeepLock_);
    evidenceUpkeep_ = std::move(upkeep);
}

DovraAccount::EvidenceUpkeep DovraAccount::evidenceUpkeep() const {
    std::lock_guard guard(upkeepLock_);
    // Returns a copy, so the upkeep can run for long without holding the lock, and replacing it
    // meanwhile affects the next run, not the current one.
    return evidenceUpkeep_;
}

void DovraAccount::performMaintenance(double timeLimit, std::stop_token stop) {
    if (isClosed()) return;
    // Each retention step is guarded by itself, so a failure with the audio does not keep expired
    // texts from being removed.
    ignoringFailure("upkeep: audio retention",
                    [&] { recordings_->expireAudio(audioRetentionDays()); });
    ignoringFailure("upkeep: text retention", [&] { applyTextRetention(); });
    const auto now = clock_->date().toSystem();
    sweepStaleTemporaries(directory_, "", staleTemporaryAge, now);
    sweepStaleTemporaries(directory_ / HistoryStore::audioFolderName, "", staleTemporaryAge, now);
    recordings_->removeLeftovers(now);
    evidence_->removeLeftovers(now);
    // Pending jobs hold no delivered text, so the text retention does not reach them; they
    // expire on their own after a week.
    ignoringFailure("upkeep: pending jobs", [&] {
        // One date serves both calls, so the listing and the sweep judge a job's age by the same
        // moment.
        const Date today = clock_->date();
        pending_->list(today);
        pending_->sweepOrphans(today);
    });
    EvidenceUpkeep upkeep = evidenceUpkeep();
    // Setting an empty function through setEvidenceUpkeep() switches this step off; unlike the
    // constructor, the setter does not put the default in its place.
    if (!upkeep) return;
    // Written so that NaN gets the minimum too.
    const double allowed = timeLimit > 1.0 ? timeLimit : 1.0;
    // The upkeep runs on the pool and is timed by the account's clock. It comes last, so however
    // long it takes, the retention and clean-up steps are already done.
    ignoringFailure("upkeep: voice evidence", [&] {
        raceWithTimeout(*pool_, *clock_, allowed, std::move(upkeep), std::move(stop));
    });
}

}  // namespace dovra
