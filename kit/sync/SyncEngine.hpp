#pragma once

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"
#include "sync/AsyncGate.hpp"
#include "sync/ServerSyncStatus.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace dovra {

class DictionaryStore;
class DovraAPI;
class HistoryStore;
class PersonalizationStore;
class PreferencesStore;
class RecordingStore;
class SyncEngine;
class SyncStore;
struct HistoryEntry;
struct Recording;
struct SyncItem;
struct SyncOp;
struct SyncState;
struct VoicePreferences;

// The cloud audio of recordings, as the engine drives it: the pass that ends every sync run,
// and the deletion of a removed recording's cloud copy.
class SyncAudio {
public:
    virtual ~SyncAudio() = default;
    virtual void scheduleDelete(const std::string& recordingID) = 0;
    // Runs inside the engine's gated run, on its thread; throws what ends the run.
    virtual void sync(SyncEngine& engine, std::stop_token stop) = 0;
};

// One account's cross-device sync: turns local edits into outbox ops, pushes them, pulls what
// the account's other devices changed and settles conflicts, one gated run at a time. Every
// run blocks its caller (never the main thread) and ends at the next check once `stop` is
// requested (CancellationError) or the account is no longer current (SyncStopped). All that
// must survive lives in the sync store.
class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
public:
    using ClockFunction = std::function<Date()>;

    static constexpr double requestTimeout = 60;
    static constexpr int maxPushRequests = 200;
    static constexpr int maxPullPages = 2000;

    struct Stores {
        std::shared_ptr<SyncStore> store;
        std::shared_ptr<DovraAPI> api;
        std::shared_ptr<DictionaryStore> dictionary;
        std::shared_ptr<HistoryStore> history;
        std::shared_ptr<PreferencesStore> preferences;
        std::shared_ptr<RecordingStore> recordings;             // optional
        std::shared_ptr<PersonalizationStore> personalization;  // optional
    };

    // Builds the engine and installs its observers (holding it weakly) on the dictionary,
    // history, preferences and, when present, personalization stores, replacing any set before.
    // `clock` defaults to the system's.
    static std::shared_ptr<SyncEngine> make(Stores stores, std::string platformSource,
                                            std::function<bool()> isCurrent,
                                            ClockFunction clock = {});
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // ---- Runs; each holds the gate throughout.

    // Switches sync on with exactly these scopes and seeds what the service does not know yet.
    // A paused device ignores it. Status and consent failures are thrown, nothing stored.
    void enable(const std::vector<std::string>& scopes, bool includeExisting,
                std::stop_token stop = {});
    // Resumes (true) with the saved scopes, or pauses (false); a pause whose state could not be
    // written throws, so sync is never left on silently.
    void setDeviceEnabled(bool enabled, std::stop_token stop = {});
    // Consent off on the service, then off here (erasing the epoch's bookkeeping with
    // `deleteRemote`). A failed request or write throws.
    void disable(bool deleteRemote, std::stop_token stop = {});
    // Push, pull, push, then the audio pass. A paused device does nothing.
    void syncNow(std::stop_token stop = {});
    // Adds the settings scopes to a running sync unless the user turned them off.
    void ensureSettingsScopes(std::stop_token stop = {});
    // Not gated. A status answer that is no JSON object fails with 502 "sync_unavailable".
    ServerSyncStatus fetchStatus(std::stop_token stop = {});
    bool isOn();

    // ---- Change capture.
    void dictionaryChanged(const std::string& id, bool removed);
    void historyChanged(const std::string& id, bool removed);
    void preferencesChanged(const VoicePreferences& previous, const VoicePreferences& current);
    void personalizationChanged(const std::vector<std::string>& keys);
    // A recording finished processing or its transcript changed.
    void recordingChanged(const Recording& recording);
    void recordingDeleted(const std::string& id);
    void recordTextTombstones(const std::vector<std::string>& memoIDs);
    void replayOffline(const std::vector<std::string>& scopes);

    // Runs `write` with this thread's store changes kept from the outbox: only the thread that
    // applies a pulled item is silenced, another thread's edit meanwhile is queued.
    void withSuppression(const std::function<void()>& write);
    bool isSuppressedHere() const;

    // Tests only: runs while a pull writes a page's memos, after its last outbox read and
    // before the history write, on the run's thread and outside echo suppression.
    void setBeforeMemoWriteHookForTesting(std::function<void()> hook);

    // The audio pass and cloud deletions; none at first.
    void setAudio(std::shared_ptr<SyncAudio> audio);
    std::shared_ptr<SyncAudio> audio() const;

    // Throws CancellationError once stop is requested, SyncStopped once the account is gone.
    void check(const std::stop_token& stop) const;

    const std::shared_ptr<SyncStore>& store() const { return stores_.store; }
    const std::shared_ptr<DovraAPI>& api() const { return stores_.api; }
    const std::shared_ptr<HistoryStore>& history() const { return stores_.history; }
    const std::shared_ptr<RecordingStore>& recordings() const { return stores_.recordings; }
    const std::string& platformSource() const { return platformSource_; }
    const std::function<bool()>& isCurrent() const { return isCurrent_; }
    std::int64_t maxOps() const;

private:
    SyncEngine(Stores stores, std::string platformSource, std::function<bool()> isCurrent,
               ClockFunction clock);
    void installObservers();

    void runPass(const std::vector<std::string>& scopes, bool includeExisting, bool resuming,
                 const std::stop_token& stop);
    void seed(const std::vector<std::string>& scopes, const std::vector<std::string>& added,
              bool includeExisting);
    void push(const std::stop_token& stop);
    void pull(const std::stop_token& stop);
    // Answers whether an op left the outbox through the plain outcomes.
    bool applyPushResults(const std::vector<std::pair<const SyncOp*, const Json*>>& answered);
    void applyPage(const Json& items);
    // The history entry of a pulled memo that needs nothing but an upsert, else nothing.
    std::optional<HistoryEntry> plainMemo(const SyncItem& item, const SyncState& view);
    bool handleServerError(std::int64_t status, const std::string& code);
    Json post(std::string_view path, const Json& body, const std::stop_token& stop) const;

    // Push results, pulled items and conflicts.
    void applyPushResult(const Json& result, const SyncOp& op);
    void applyServerDeletion(const SyncOp& op, std::int64_t rev);
    void applyPulled(const SyncItem& item);
    void applyTerm(const SyncItem& item);
    void settleMerge(const std::string& keptID, const std::string& droppedID, bool keptChanged);
    void applyPref(const SyncItem& item);
    void applyVoicePref(const SyncItem& item, const Json& value);
    void applyMemo(const SyncItem& item);
    void deleteMemo(const std::string& id);
    void resolveConflict(const SyncOp& op, const SyncItem& item);
    void resolveMemoConflict(const SyncOp& op, const SyncItem& item);
    // Adds the local text as a new history entry, reported as a local change. Answers whether
    // the copy is still listed (the history's trim may cut it at once).
    bool addConflictCopy(const std::string& text, const std::string& source, Date createdAt,
                         const std::optional<std::string>& heardText);
    void keepLocal(const std::string& collection, const std::string& id, std::int64_t rev);

    void enqueueTerm(const std::string& id);
    void enqueueHistory(const std::string& id);
    void enqueuePersonal(const std::string& key);
    void enqueueVoiceKey(std::string_view key, const VoicePreferences& preferences,
                         std::optional<std::int64_t> at = std::nullopt);

    const Stores stores_;
    const std::string platformSource_;
    const std::function<bool()> isCurrent_;
    const ClockFunction clock_;
    AsyncGate gate_;

    std::function<void()> beforeMemoWriteHook() const;

    mutable std::mutex lock_;  // maxOps, the audio service, the silenced thread, the test hook
    std::int64_t maxOps_ = 8;
    std::shared_ptr<SyncAudio> audio_;
    std::optional<std::thread::id> suppressed_;
    std::function<void()> beforeMemoWriteHook_;
};

}  // namespace dovra
