#pragma once

#include "auth/SignedInUser.hpp"
#include "foundation/Date.hpp"
#include "service/VoiceOptions.hpp"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class AccountLifetime;
class AppStyleStore;
class Clock;
class CustomTextStore;
class DictationEvidence;
class DictationTimeSaved;
class DictionaryStore;
class DovraAPI;
class HistoryStore;
class PendingJobStore;
class PersonalizationService;
class PersonalizationStore;
class PreferencesStore;
class RecordingProcessor;
class RecordingStore;
class SecureBox;
class AudioSyncService;
class SyncEngine;
class SyncStore;
class ThreadPool;
class TimeSavedService;
class UserDefaults;
class VoiceEvidenceStore;

// One signed-in user's open account: the user's service client, the per-account stores under
// root/accounts/<folder>, and the per-user settings in the user defaults. Opening creates
// nothing on disk. Closing stops every store at once through the shared lifetime; the
// account is never reopened (a later sign-in makes a new one).
class DovraAccount {
public:
    // The voice-evidence upkeep of one maintenance pass; it ends soon after stop is requested.
    using EvidenceUpkeep = std::function<void(std::stop_token)>;

    static constexpr int historyLimit = 500;
    static constexpr std::size_t voiceDictionaryBudget = 1000;  // UTF-16 units
    static constexpr std::array<int, 4> audioRetentionChoices = {7, 30, 90, 0};
    static constexpr std::array<int, 4> textRetentionChoices = {0, 30, 90, 365};
    static constexpr int defaultAudioRetentionDays = 30;
    static constexpr int defaultTextRetentionDays = 0;

    static constexpr std::string_view autoRecoveryKeyPrefix = "autoRecoveryEnabled.";
    static constexpr std::string_view audioRetentionKeyPrefix = "audioRetentionDays.";
    static constexpr std::string_view textRetentionKeyPrefix = "textRetentionDays.";

    static constexpr const char* pendingFolderName = "pending";

    // `clock` null means the system clock. Touches no file. Without an evidence upkeep the
    // account runs its own: prune, then the daily speaker check and the profile refresh.
    DovraAccount(SignedInUser user, std::shared_ptr<DovraAPI> api,
                 std::shared_ptr<const SecureBox> box, std::filesystem::path root,
                 std::shared_ptr<UserDefaults> defaults, std::vector<std::string> ownAppIDs,
                 std::shared_ptr<const Clock> clock = nullptr, EvidenceUpkeep evidenceUpkeep = {});
    ~DovraAccount();
    DovraAccount(const DovraAccount&) = delete;
    DovraAccount& operator=(const DovraAccount&) = delete;

    const SignedInUser& user() const { return user_; }
    const std::shared_ptr<DovraAPI>& api() const { return api_; }
    HistoryStore& history() { return *history_; }
    DictionaryStore& dictionary() { return *dictionary_; }
    PreferencesStore& preferences() { return *preferences_; }
    // The unfinished requests; they outlive a close, for the recovery at the next sign-in.
    PendingJobStore& pending() { return *pending_; }
    CustomTextStore& customText() { return *customText_; }
    AppStyleStore& appStyles() { return *appStyles_; }
    // The meeting recordings and their processing, over this account's client and clock.
    const std::shared_ptr<RecordingStore>& recordings() const { return recordings_; }
    const std::shared_ptr<RecordingProcessor>& recordingJobs() const { return recordingJobs_; }
    const std::filesystem::path& directory() const { return directory_; }
    const std::string& folder() const { return folder_; }
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }
    const std::shared_ptr<AccountLifetime>& lifetime() const { return lifetime_; }
    const std::shared_ptr<const Clock>& clock() const { return clock_; }
    // Consent, the voice analysis and the speaker region; the personalization endpoints; the
    // kept dictations and their checks.
    const std::shared_ptr<PersonalizationStore>& personalization() const {
        return personalization_;
    }
    const std::shared_ptr<PersonalizationService>& personalizationService() const {
        return personalizationService_;
    }
    const std::shared_ptr<VoiceEvidenceStore>& evidence() const { return evidence_; }
    // Cross-device sync: the sealed sync state and the engine over this account's stores (its
    // runs end at their next check once the account closes).
    const std::shared_ptr<SyncStore>& syncStore() const { return syncStore_; }
    const std::shared_ptr<SyncEngine>& sync() const { return sync_; }
    // The cloud audio of recordings; the engine runs its pass at the end of each run.
    const std::shared_ptr<AudioSyncService>& audioSync() const { return audioSync_; }
    // Where delivered dictations go as voice evidence (null until the account has it), and
    // where their time saved is counted (the account's time-saved service). Set once, while
    // the account is opened.
    const std::shared_ptr<DictationEvidence>& voiceEvidence() const { return voiceEvidence_; }
    void setVoiceEvidence(std::shared_ptr<DictationEvidence> evidence);
    const std::shared_ptr<DictationTimeSaved>& timeSaved() const { return timeSaved_; }
    // Hands the deliveries' counting elsewhere; the time-saved service stays the account's.
    void setTimeSaved(std::shared_ptr<DictationTimeSaved> timeSaved);
    // This account's time saved on this installation: "time-saved.sealed" in the folder, its
    // exchange with the service and its summary. Closed with the account; its syncs run on the
    // account's threads and end with the account object.
    const std::shared_ptr<TimeSavedService>& timeSavedService() const { return timeSavedService_; }

    // Whether this account's lifetime is still open; the same test for every store.
    std::function<bool()> isCurrent() const;
    bool isClosed() const;

    // Closes the lifetime (notifying only the first time), closes the history (its archived
    // audio removed), the dictionary, the preferences and the time saved, and removes the voice
    // evidence (work still running on it fails its epoch). The time saved keeps its file for
    // the next sign-in. Repeatable; never fails.
    void close();
    // Closes, then removes every local trace of the account: its folder, its per-user
    // settings and the temporary audio files in `temporaryDirectory`. Never fails.
    void erase(const std::filesystem::path& temporaryDirectory);
    // Deletes the "dovra-*.m4a" and "dovra-import-*" files and the "dovra-play-*" folders of
    // `directory`, whichever account made them.
    static void removeTemporaryAudio(const std::filesystem::path& directory);

    // Per-user settings, read afresh each time; a stored value that is not allowed reads as
    // the default, and setting one is ignored, as is every setting once the account was
    // erased.
    bool autoRecoveryEnabled() const;
    void setAutoRecoveryEnabled(bool enabled);
    int audioRetentionDays() const;
    // Stores an allowed value and at once expires the recordings' audio by it (not once the
    // account is closed).
    void setAudioRetentionDays(int days);
    int textRetentionDays() const;
    void setTextRetentionDays(int days);
    // Deletes the meeting recordings older than the text retention (none once the account is
    // closed, none whose memo change still waits to be pushed), records their sync tombstones
    // and answers how many.
    int applyTextRetention(std::optional<Date> now = std::nullopt);

    // The options of a voice or polish request made while `appID` is in front.
    VoiceOptions voiceOptions(const std::optional<std::string>& appID);

    // One upkeep pass; blocks, so never on the main thread. Expires recording audio, then old
    // recordings by the retention settings, removes temporary files that interrupted writes
    // left in the account's folders, lists the pending jobs (dropping the expired ones) and
    // sweeps their old orphans, then runs the evidence upkeep, which
    // gets at least one second; when the time runs out (or `stop` is requested) it is
    // cancelled and waited for. Never throws.
    void performMaintenance(double timeLimit, std::stop_token stop = {});
    void setEvidenceUpkeep(EvidenceUpkeep upkeep);

    std::string settingsKey(std::string_view prefix) const { return std::string(prefix) + folder_; }

    // The account's own evidence upkeep: with the store active, prune, the daily speaker check
    // and the profile refresh; otherwise only the pruning.
    EvidenceUpkeep defaultEvidenceUpkeep() const;

private:
    bool refusesSettings(std::string_view name) const;
    EvidenceUpkeep evidenceUpkeep() const;

    const std::string folder_;
    const std::shared_ptr<UserDefaults> defaults_;
    const std::filesystem::path directory_;
    const std::shared_ptr<AccountLifetime> lifetime_;
    const SignedInUser user_;
    const std::shared_ptr<DovraAPI> api_;
    const std::shared_ptr<const Clock> clock_;
    std::atomic<bool> settingsErased_{false};

    std::shared_ptr<HistoryStore> history_;
    std::shared_ptr<DictionaryStore> dictionary_;
    std::shared_ptr<PreferencesStore> preferences_;
    std::unique_ptr<PendingJobStore> pending_;
    std::unique_ptr<CustomTextStore> customText_;
    std::unique_ptr<AppStyleStore> appStyles_;
    std::shared_ptr<RecordingStore> recordings_;
    std::shared_ptr<RecordingProcessor> recordingJobs_;
    std::shared_ptr<PersonalizationStore> personalization_;
    std::shared_ptr<PersonalizationService> personalizationService_;
    std::shared_ptr<VoiceEvidenceStore> evidence_;
    std::shared_ptr<SyncStore> syncStore_;
    std::shared_ptr<SyncEngine> sync_;
    std::shared_ptr<AudioSyncService> audioSync_;
    std::shared_ptr<DictationEvidence> voiceEvidence_;
    std::shared_ptr<TimeSavedService> timeSavedService_;
    std::shared_ptr<DictationTimeSaved> timeSaved_;

    mutable std::mutex upkeepLock_;
    EvidenceUpkeep evidenceUpkeep_;
    // Destroyed first: stops and waits for the work running on it (upkeep, time-saved syncs),
    // which holds what it needs of the account by itself.
    std::shared_ptr<ThreadPool> pool_;
};

}  // namespace dovra
