#pragma once

#include "foundation/Bytes.hpp"
#include "foundation/CoalescedChanges.hpp"
#include "foundation/Date.hpp"
#include "foundation/Published.hpp"
#include "foundation/RunningFlows.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "foundation/TimerHandle.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/PendingJob.hpp"
#include "ui/ScreenContext.hpp"
#include "usage/HistoryJump.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dovra {

class DictationAudioArchive;
class DictationAudioPlayer;
class DictationEngine;
class HistoryStore;

// The state behind one history list: the entries the search finds, the archive's state and its
// recovery, the account's interrupted requests with their retry, restart and discard, the jump
// to an entry, the one audio player the rows share and the audio export.
//
// Main thread only; own it by shared_ptr (create). Store reads and writes run in the pool, so
// the list never waits on the disk on the main thread; their results are taken on main, the
// newest read winning. Retries and restarts are flows that hold the model and end normally
// after the screen closed; the jump run, the highlight's expiry and the reads end with close().
class HistoryListModel : public std::enable_shared_from_this<HistoryListModel> {
public:
    static constexpr double jumpDelaySeconds = 0.15;
    static constexpr double focusSeconds = 2.5;
    static constexpr const char* defaultExportName = "Dovra.m4a";

    // What the host hands in whenever it draws the list.
    struct Inputs {
        // The account's history; its archive holds the entries' audio.
        std::shared_ptr<HistoryStore> store;
        // While absent the pending section stays empty and retry, restart and discard do
        // nothing.
        std::shared_ptr<DictationEngine> engine;
        // The app model's history revision; every change reads the history again.
        std::int64_t revision = 0;
        std::optional<HistoryJump> jump;
        // Called once a jump has been carried out, so the host can clear it.
        std::function<void()> jumped;
    };

    // Which buttons a pending row shows and which of them the user may press.
    struct PendingRowButtons {
        enum class Action { retry, restart };
        Action action = Action::retry;
        bool actionEnabled = false;
        bool discardEnabled = false;
        bool operator==(const PendingRowButtons&) const = default;
    };
    // Retry while the service may still hold the answer, else restart; both wait for a run of
    // this screen to end and for the engine to be idle; discard waits only for the run.
    static PendingRowButtons pendingRowButtons(const PendingJob& job, Date now,
                                               const std::optional<std::string>& retryingID,
                                               bool engineActive);

    // A request to bring a row into the middle of the list; `sequence` grows with each.
    struct ScrollRequest {
        std::string id;
        std::uint64_t sequence = 0;
        bool operator==(const ScrollRequest&) const = default;
    };

    static std::shared_ptr<HistoryListModel> create(ScreenContext context);
    ~HistoryListModel();
    HistoryListModel(const HistoryListModel&) = delete;
    HistoryListModel& operator=(const HistoryListModel&) = delete;

    // One notice per main-queue turn in which anything of the state below changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange);

    // A new store or engine, revision or jump key starts what it needs; the same inputs again
    // change nothing.
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    // The list came on screen: reads again and carries out a jump it holds. Going away stops
    // the player.
    void appear();
    void disappear();
    bool isShown() const { return shown_; }
    // The screen is gone: ends the jump run, the highlight's expiry and the reads, and stops
    // the player. Running retries and restarts go on to their end.
    void close();

    // --- view state ---------------------------------------------------------------------------
    // Whether a read has come back since the list was made.
    bool loaded() const { return loaded_; }
    const std::vector<HistoryEntry>& entries() const { return entries_; }
    const std::string& query() const { return query_; }
    bool needsRecovery() const { return needsRecovery_; }
    std::optional<std::filesystem::path> unreadableFile() const { return unreadableFile_; }
    bool confirmReset() const { return confirmReset_; }
    bool recoveryFailed() const { return recoveryFailed_; }
    const std::optional<std::filesystem::path>& backupURL() const { return backupURL_; }
    const std::vector<PendingJob>& interrupted() const { return interrupted_; }
    const std::optional<std::string>& retryingID() const { return retryingID_; }
    bool pendingFailed() const { return pendingFailed_; }
    const std::optional<std::string>& discardID() const { return discardID_; }
    const std::optional<std::string>& restartID() const { return restartID_; }
    const std::set<std::string>& withAudio() const { return withAudio_; }
    const std::shared_ptr<DictationAudioPlayer>& player() const { return player_; }
    const std::optional<Bytes>& audioExport() const { return audioExport_; }
    const std::string& audioExportName() const { return audioExportName_; }
    const std::optional<std::string>& focusID() const { return focusID_; }
    const std::optional<ScrollRequest>& scrollRequest() const { return scrollRequest_; }
    // The key of the message a failed export shows, until the view has shown it.
    const std::optional<std::string>& exportFailure() const { return exportFailure_; }
    // The screen clock's date.
    Date now() const;
    // Whether the engine works on a dictation now (retry and restart wait for it).
    bool engineActive() const;
    // The placeholder's text key when no entry is shown: the untrimmed search decides.
    const char* placeholderKey() const;
    // A read, removal, reset, export, retry or restart is under way (the jump's own read too;
    // not the jump's wait).
    bool isBusy() const;

    // --- the user's acts ----------------------------------------------------------------------
    void setQuery(std::string query);
    // Reads the history, the archive's state and the pending jobs again.
    void reload();
    void setConfirmReset(bool showing);
    // The confirmed reset: sets the unreadable archive aside and starts an empty history.
    void resetArchive();
    // Retries (or restarts) the job with `requestID`; one run at a time.
    void runPending(std::string requestID, bool restart);
    void askRestart(std::string requestID);
    void cancelRestart();
    void confirmRestart();
    void askDiscard(std::string requestID);
    void cancelDiscard();
    void confirmDiscard();
    // Stops the entry's playback first; a failed removal is logged and the entry stays.
    void deleteEntry(const HistoryEntry& entry);
    // Plays the entry's audio, or stops it when it plays.
    void play(const std::string& id);
    // Loads the entry's audio and proposes its export; nothing when there is no audio.
    void exportAudio(const HistoryEntry& entry);
    // The export panel closed: writes the audio to `destination` when one was chosen.
    void finishAudioExport(std::optional<std::filesystem::path> destination);
    // Saves a copy of the unreadable archive, or of its set-aside copy, to `destination`.
    void exportRecoveryFile(std::filesystem::path source, std::filesystem::path destination);
    void clearExportFailure();

private:
    struct Snapshot;
    struct JumpRun;

    explicit HistoryListModel(ScreenContext context);

    void noteChange();
    // Reads in the pool what the list shows for the query as it is now.
    Task<std::shared_ptr<const Snapshot>> read();
    // Takes a read unless a newer one was asked for meanwhile.
    void apply(const Snapshot& snapshot, std::uint64_t generation);
    Task<void> reloadFlow(std::uint64_t generation);
    // The flows take the store or engine of the call: inputs may change before they start.
    Task<void> runPendingFlow(std::shared_ptr<DictationEngine> engine, std::string requestID,
                              bool restart);
    Task<void> deleteFlow(std::shared_ptr<HistoryStore> store, HistoryEntry entry);
    Task<void> resetFlow(std::shared_ptr<HistoryStore> store);
    Task<void> exportAudioFlow(std::shared_ptr<DictationAudioArchive> archive, HistoryEntry entry);
    Task<void> discardFlow(std::shared_ptr<DictationEngine> engine, std::string requestID);
    // Loads the entry's audio in the pool and hands it to the player.
    Task<void> playFlow(std::shared_ptr<DictationAudioArchive> archive, std::string id);
    // Ends a load for playback and what plays.
    void stopPlayback();
    Task<void> writeFlow(Bytes bytes, std::filesystem::path destination, std::string failureKey);
    Task<void> copyFlow(std::filesystem::path source, std::filesystem::path destination);
    Task<void> jumpFlow(std::shared_ptr<JumpRun> run);
    void startJump();
    void setFocus(std::optional<std::string> id);

    const ScreenContext context_;
    Inputs inputs_;
    bool shown_ = false;
    bool closed_ = false;
    std::shared_ptr<DictationAudioPlayer> player_;
    // The entry whose audio is being loaded to play, and that load.
    struct PlayLoad {
        std::optional<std::string> id;
        MainTaskHandle task;
    } playLoad_;

    bool loaded_ = false;
    std::vector<HistoryEntry> entries_;
    std::string query_;
    bool needsRecovery_ = false;
    std::optional<std::filesystem::path> unreadableFile_;
    bool confirmReset_ = false;
    bool recoveryFailed_ = false;
    std::optional<std::filesystem::path> backupURL_;
    std::vector<PendingJob> interrupted_;
    std::optional<std::string> retryingID_;
    bool pendingFailed_ = false;
    std::optional<std::string> discardID_;
    std::optional<std::string> restartID_;
    std::set<std::string> withAudio_;
    std::optional<Bytes> audioExport_;
    std::string audioExportName_ = defaultExportName;
    std::optional<std::string> focusID_;
    std::optional<ScrollRequest> scrollRequest_;
    std::optional<std::string> exportFailure_;

    std::uint64_t readGeneration_ = 0;
    RunningFlows reads_;
    // Removals, resets, exports, retries and restarts: they end even after close().
    RunningFlows work_;
    void startWork(Task<void> flow);
    // The jump key (`near`) last seen, the run that carries a jump out and the one after it.
    std::optional<Date> jumpKey_;
    std::shared_ptr<JumpRun> jumpRun_;
    std::shared_ptr<JumpRun> nextJump_;
    TimerHandle focusExpiry_;
    std::uint64_t focusGeneration_ = 0;

    CoalescedChanges changes_{context_.queue};
};

}  // namespace dovra
