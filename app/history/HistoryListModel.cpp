/*
 * Holds the state behind a history list: the entries matching a query, interrupted jobs, playback,
 * exports and jumps to an entry. Inputs and user actions arrive as plain calls that start
 * coroutines; these hand store and file work to the pool, change the fields once they resume, and
 * call noteChange so that observers hear of it. reload and jumpFlow share one generation counter,
 * and apply drops a result that a later read has overtaken. After close, new inputs, reads and
 * appearances are ignored.
 */
#include "history/HistoryListModel.hpp"

#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/AtomicWrite.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/ReadWholeFile.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "history/HistoryRowTexts.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictationAudioPlayer.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"

#include <unicode/uloc.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace dovra {

// What one read of the store gives the list.
struct HistoryListModel::Snapshot {
    // Only the entries that match the query, in the order the store gave them.
    std::vector<HistoryEntry> entries;
    // Ids taken from `entries`; the archive isn't asked about entries the query filtered out.
    std::set<std::string> withAudio;
    bool needsRecovery = false;
    std::optional<std::filesystem::path> unreadableFile;
    std::vector<PendingJob> interrupted;
};

// One jump being carried out. A newer key supersedes it: its wait ends (or never starts), its
// remaining steps run, and the newer one starts after it.
struct HistoryListModel::JumpRun {
    // The jump and its callback are copied when the run is made, so a later setInputs doesn't
    // change a run under way.
    HistoryJump jump;
    std::function<void()> jumped;
    bool superseded = false;
    // True only during the delay before scrolling. startJump cancels the task only then, which
    // just ends the sleep early; a run still reading is left to finish its read.
    bool waiting = false;
    MainTaskHandle task;
};

HistoryListModel::PendingRowButtons HistoryListModel::pendingRowButtons(
    const PendingJob& job, Date now, const std::optional<std::string>& retryingID,
    bool engineActive) {
    // A retry of any job blocks both buttons on every row, while an active engine blocks only the
    // action. With the engine active and nothing retrying, a job can thus be discarded but not
    // retried or restarted.
    PendingRowButtons buttons;
    buttons.action =
        job.canResume(now) ? PendingRowButtons::Action::retry : PendingRowButtons::Action::restart;
    buttons.actionEnabled = !retryingID && !engineActive;
    buttons.discardEnabled = !retryingID;
    return buttons;
}

std::shared_ptr<HistoryListModel> HistoryListModel::create(ScreenContext context) {
    // The model has to be owned by a shared_ptr, because setFocus takes a weak_ptr to it for its
    // timer.
    return std::shared_ptr<HistoryListModel>(new HistoryListModel(std::move(context)));
}

HistoryListModel::HistoryListModel(ScreenContext context)
    : context_(std::move(context)),
      player_(DictationAudioPlayer::create(context_.queue, context_.audioOutput)) {}

HistoryListModel::~HistoryListModel() {
    focusExpiry_.cancel();
    playLoad_.task.cancel();
    if (player_) player_->stop();
}

Subscription HistoryListModel::observeChanges(std::function<void()> onChange) {
    return changes_.observe(std::move(onChange));
}

void HistoryListModel::noteChange() { changes_.note(); }

Date HistoryListModel::now() const { return context_.clock->date(); }

bool HistoryListModel::engineActive() const { return inputs_.engine && inputs_.engine->isActive(); }

const char* HistoryListModel::placeholderKey() const {
    return query_.empty() ? "history.empty" : "history.no_match";
}

bool HistoryListModel::isBusy() const {
    // A jump in its delay doesn't count as busy; one that is reading or about to finish does.
    return (jumpRun_ && !jumpRun_->waiting) || reads_.isBusy() || work_.isBusy();
}

void HistoryListModel::startWork(Task<void> flow) { work_.start(*context_.queue, std::move(flow)); }

// --- inputs and lifetime ------------------------------------------------------------------------

void HistoryListModel::setInputs(Inputs inputs) {
    if (closed_) return;
    // The comparisons need the old inputs, so they are made before inputs_ is replaced below. The
    // reactions come after it, because reload and startJump read the new values.
    const bool storeChanged = inputs.store != inputs_.store;
    const bool readChanged =
        storeChanged || inputs.engine != inputs_.engine || inputs.revision != inputs_.revision;
    // A jump is told apart by its date alone: passing the same date again starts no second jump.
    const std::optional<Date> key =
        inputs.jump ? std::optional<Date>(inputs.jump->near) : std::nullopt;
    const bool keyChanged = key != jumpKey_;
    inputs_ = std::move(inputs);
    if (storeChanged) stopPlayback();
    if (readChanged && shown_) reload();
    if (keyChanged) {
        // The key is recorded even while the list is hidden; appear then starts the jump from
        // inputs_.
        jumpKey_ = key;
        if (shown_) startJump();
    }
}

void HistoryListModel::appear() {
    if (closed_ || shown_) return;
    shown_ = true;
    reload();
    if (inputs_.jump) startJump();
}

void HistoryListModel::disappear() {
    if (!shown_) return;
    // Only playback ends here. Reads and a running jump carry on, and the loaded entries stay for
    // the next appearance.
    shown_ = false;
    stopPlayback();
}

void HistoryListModel::close() {
    if (closed_) return;
    // Set before anything is cancelled, so a coroutine that resumes because of the cancelling
    // already sees the model as closed.
    closed_ = true;
    shown_ = false;
    reads_.cancelAndForget();
    nextJump_.reset();
    if (jumpRun_) jumpRun_->task.cancel();
    focusExpiry_.cancel();
    stopPlayback();
}

// --- reading ------------------------------------------------------------------------------------

Task<std::shared_ptr<const HistoryListModel::Snapshot>> HistoryListModel::read() {
    std::shared_ptr<HistoryStore> store = inputs_.store;
    // No store gives an empty snapshot, not a null one: apply then clears the list, whereas null
    // means the read failed and leaves the list as it was.
    if (!store) co_return std::make_shared<const Snapshot>();
    std::shared_ptr<DovraAccount> account =
        inputs_.engine ? inputs_.engine->account() : std::shared_ptr<DovraAccount>();
    // The query and the time are copied here, before the pool takes over. The work captures only
    // copies and shared pointers, so it never touches the model's fields from another thread.
    std::string query = query_;
    const Date now = context_.clock->date();
    auto work = [store, account, query, now](std::stop_token) {
        auto snapshot = std::make_shared<Snapshot>();
        std::vector<HistoryEntry> all = store->entries();
        // Spaces around the query don't count: " tea " searches for "tea", and a query of spaces
        // alone filters nothing out.
        const std::string needle = trimWhitespacesAndNewlines(query);
        const char* locale = uloc_getDefault();
        for (HistoryEntry& entry : all) {
            // An entry stays if the needle is in its text or, where it has one, its heard text. An
            // empty needle keeps every entry.
            if (!needle.empty() && !containsCaseInsensitive(entry.text, needle, locale) &&
                !(entry.heardText && containsCaseInsensitive(*entry.heardText, needle, locale))) {
                continue;
            }
            // The id is used before the entry is moved into the snapshot on the next line.
            if (store->audio()->hasAudio(entry.id)) snapshot->withAudio.insert(entry.id);
            snapshot->entries.push_back(std::move(entry));
        }
        snapshot->needsRecovery = store->isUnreadable();
        snapshot->unreadableFile = store->unreadableFileURL();
        if (account) snapshot->interrupted = account->pending().list(now);
        return std::shared_ptr<const Snapshot>(std::move(snapshot));
    };
    PoolOutcome<std::shared_ptr<const Snapshot>> snapshot =
        co_await callInPool(context_.pool, std::move(work), "history: the list was not read");
    co_return snapshot.value.value_or(nullptr);
}

void HistoryListModel::reload() {
    if (closed_) return;
    // Raising the generation at the start makes results of earlier reads stale at once. If read 5
    // is still running when read 6 starts, apply ignores 5 even if it finishes last.
    reads_.start(*context_.queue, reloadFlow(++readGeneration_));
}

Task<void> HistoryListModel::reloadFlow(std::uint64_t generation) {
    std::shared_ptr<const Snapshot> snapshot = co_await read();
    if (snapshot) apply(*snapshot, generation);
}

void HistoryListModel::apply(const Snapshot& snapshot, std::uint64_t generation) {
    if (closed_ || generation != readGeneration_) return;
    // The first load counts as a change even when every field is equal, so observers learn that an
    // empty list is now a loaded one.
    bool changed = !loaded_;
    loaded_ = true;
    // Assigns only what differs, so a reload that finds the same data notifies nobody, and one
    // that changes several fields notifies once.
    auto take = [&changed](auto& field, const auto& value) {
        if (field == value) return;
        field = value;
        changed = true;
    };
    take(entries_, snapshot.entries);
    take(withAudio_, snapshot.withAudio);
    take(needsRecovery_, snapshot.needsRecovery);
    take(unreadableFile_, snapshot.unreadableFile);
    take(interrupted_, snapshot.interrupted);
    if (changed) noteChange();
}

void HistoryListModel::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    noteChange();
    // Each change of the query starts a new read; the generation check keeps a slower read for an
    // older query from replacing its result.
    reload();
}

// --- recovery -----------------------------------------------------------------------------------

void HistoryListModel::setConfirmReset(bool showing) {
    if (confirmReset_ == showing) return;
    confirmReset_ = showing;
    noteChange();
}

void HistoryListModel::resetArchive() {
    setConfirmReset(false);
    if (closed_ || !inputs_.store) return;
    startWork(resetFlow(inputs_.store));
}

Task<void> HistoryListModel::resetFlow(std::shared_ptr<HistoryStore> store) {
    auto work = [store](std::stop_token) { return store->recover(); };
    std::optional<std::filesystem::path> copy;
    try {
        copy = co_await background(*context_.pool, std::move(work));
    } catch (...) {
        log::warn("history: the archive was not reset: {}", log::currentFailure());
    }
    // A thrown error and an empty result both count as failure. On failure the entries aren't read
    // again and an earlier backupURL_ is kept.
    if (copy) {
        backupURL_ = std::move(copy);
        recoveryFailed_ = false;
        noteChange();
        reload();
    } else {
        recoveryFailed_ = true;
        noteChange();
    }
}

// --- pending jobs -------------------------------------------------------------------------------

void HistoryListModel::runPending(std::string requestID, bool restart) {
    // One job at a time: retryingID_ is set here and cleared only when the flow has its answer, so
    // a second call in between does nothing.
    if (!inputs_.engine || retryingID_) return;
    retryingID_ = requestID;
    pendingFailed_ = false;
    noteChange();
    startWork(runPendingFlow(inputs_.engine, std::move(requestID), restart));
}

Task<void> HistoryListModel::runPendingFlow(std::shared_ptr<DictationEngine> engine,
                                            std::string requestID, bool restart) {
    Task<std::optional<std::string>> call =
        restart ? engine->restartPending(requestID) : engine->retryPending(requestID);
    std::optional<std::string> delivered;
    try {
        delivered = co_await std::move(call);
    } catch (...) {
        log::warn("history: a pending request was not delivered: {}", log::currentFailure());
    }
    // Cleared before the closed_ check and on failure too; otherwise runPending would refuse every
    // later job.
    retryingID_.reset();
    if (closed_) co_return;
    pendingFailed_ = !delivered.has_value();
    noteChange();
    // Reloads after failure as well, so the interrupted jobs shown match what the account now
    // holds.
    reload();
}

void HistoryListModel::askRestart(std::string requestID) {
    restartID_ = std::move(requestID);
    noteChange();
}

void HistoryListModel::cancelRestart() {
    if (!restartID_) return;
    restartID_.reset();
    noteChange();
}

void HistoryListModel::confirmRestart() {
    if (!restartID_) return;
    std::string requestID = *restartID_;
    // runPending may decline, for instance while another job is being retried; the question is
    // closed either way.
    runPending(std::move(requestID), true);
    restartID_.reset();
    noteChange();
}

void HistoryListModel::askDiscard(std::string requestID) {
    discardID_ = std::move(requestID);
    noteChange();
}

void HistoryListModel::cancelDiscard() {
    if (!discardID_) return;
    discardID_.reset();
    noteChange();
}

void HistoryListModel::confirmDiscard() {
    if (discardID_ && inputs_.engine && !closed_) {
        startWork(discardFlow(inputs_.engine, *discardID_));
    }
    discardID_.reset();
    noteChange();
}

Task<void> HistoryListModel::discardFlow(std::shared_ptr<DictationEngine> engine,
                                         std::string requestID) {
    co_await engine->discardPending(std::move(requestID));
    // The list is read again only after the discard has finished, otherwise the job could still be
    // in it.
    reload();
}

// --- entries ------------------------------------------------------------------------------------

void HistoryListModel::deleteEntry(const HistoryEntry& entry) {
    // Covers both stages of playback: audio already playing and audio still being loaded for this
    // entry.
    if (player_->playingID().value() == entry.id || playLoad_.id == entry.id) stopPlayback();
    if (closed_ || !inputs_.store) return;
    startWork(deleteFlow(inputs_.store, entry));
}

Task<void> HistoryListModel::deleteFlow(std::shared_ptr<HistoryStore> store, HistoryEntry entry) {
    std::string id = entry.id;
    auto work = [store, id](std::stop_token) { store->remove(id); };
    try {
        co_await background(*context_.pool, std::move(work));
    } catch (...) {
        log::warn("history: an entry was not deleted: {}", log::currentFailure());
    }
    // Runs even if the removal failed; the list then shows the entry that is still in the store.
    reload();
}

void HistoryListModel::play(const std::string& id) {
    // Works as a toggle: a second press on an entry that is loading or playing stops it. A press
    // on another entry stops the first and loads the new one.
    if (player_->playingID().value() == id || playLoad_.id == id) {
        stopPlayback();
        return;
    }
    stopPlayback();
    if (closed_ || !inputs_.store) return;
    playLoad_.id = id;
    playLoad_.task = spawnMain(*context_.queue, playFlow(inputs_.store->audio(), id));
}

void HistoryListModel::stopPlayback() {
    // The load is cancelled before the player is stopped, so it can't start playing afterwards.
    playLoad_.task.cancel();
    playLoad_.id.reset();
    player_->stop();
}

Task<void> HistoryListModel::playFlow(std::shared_ptr<DictationAudioArchive> archive,
                                      std::string id) {
    auto work = [archive, id](std::stop_token) { return archive->load(id); };
    PoolOutcome<std::optional<Bytes>> bytes = co_await callInPool(
        context_.pool, std::move(work), "history: audio was not loaded for playback");
    // A cancelled load must leave playLoad_ alone. If A is loading and B is pressed, playLoad_.id
    // already names B when A's flow resumes, and resetting it would lose track of B.
    if (bytes.cancelled) co_return;
    playLoad_.id.reset();
    // A failed load and an entry without audio both reach the player as nullopt, under the entry's
    // id.
    player_->playLoaded(id, std::move(bytes.value).value_or(std::nullopt));
}

// --- export -------------------------------------------------------------------------------------

void HistoryListModel::exportAudio(const HistoryEntry& entry) {
    if (closed_ || !inputs_.store) return;
    startWork(exportAudioFlow(inputs_.store->audio(), entry));
}

Task<void> HistoryListModel::exportAudioFlow(std::shared_ptr<DictationAudioArchive> archive,
                                             HistoryEntry entry) {
    std::string id = entry.id;
    auto work = [archive, id](std::stop_token) { return archive->load(id); };
    std::optional<Bytes> bytes;
    try {
        bytes = co_await background(*context_.pool, std::move(work));
    } catch (...) {
        log::warn("history: audio was not loaded for export: {}", log::currentFailure());
    }
    // Without bytes nothing is offered for export, and no failure is shown; an exception leaves
    // only the log line.
    if (!bytes || closed_) co_return;
    audioExportName_ = dictationAudioExportName(entry.createdAt);
    // The bytes wait here until finishAudioExport is called with a destination, or with none to
    // drop them.
    audioExport_ = std::move(bytes);
    noteChange();
}

void HistoryListModel::finishAudioExport(std::optional<std::filesystem::path> destination) {
    std::optional<Bytes> bytes = std::move(audioExport_);
    if (!bytes) return;
    // Moving from an optional leaves it engaged, so it has to be reset for the export to count as
    // finished.
    audioExport_.reset();
    noteChange();
    if (!destination) return;
    startWork(writeFlow(std::move(*bytes), std::move(*destination), "history.audio.export_failed"));
}

void HistoryListModel::exportRecoveryFile(std::filesystem::path source,
                                          std::filesystem::path destination) {
    startWork(copyFlow(std::move(source), std::move(destination)));
}

Task<void> HistoryListModel::writeFlow(Bytes bytes, std::filesystem::path destination,
                                       std::string failureKey) {
    // The bytes are moved into the work, which then owns them for as long as the write runs on the
    // pool.
    auto work = [bytes = std::move(bytes), destination](std::stop_token) {
        writeAtomically(destination, std::span<const std::uint8_t>(bytes));
    };
    bool written = false;
    try {
        co_await background(*context_.pool, std::move(work));
        written = true;
    } catch (...) {
        log::warn("history: an export was not written: {}", log::currentFailure());
    }
    // Success changes no state and notifies nobody; only a failure is published, and it stays
    // until clearExportFailure.
    if (!written) {
        exportFailure_ = std::move(failureKey);
        noteChange();
    }
}

Task<void> HistoryListModel::copyFlow(std::filesystem::path source,
                                      std::filesystem::path destination) {
    auto work = [source, destination](std::stop_token) {
        const Bytes bytes = readWholeFile(source);
        // An empty read is a failure unless the file is empty (file_size throws when gone).
        if (bytes.empty() && std::filesystem::file_size(source) != 0) {
            throw std::system_error(std::make_error_code(std::errc::io_error));
        }
        writeAtomically(destination, std::span<const std::uint8_t>(bytes));
    };
    bool written = false;
    try {
        co_await background(*context_.pool, std::move(work));
        written = true;
    } catch (...) {
        log::warn("history: the archive copy was not written: {}", log::currentFailure());
    }
    if (!written) {
        exportFailure_ = "history.recovery.export_failed";
        noteChange();
    }
}

void HistoryListModel::clearExportFailure() {
    if (!exportFailure_) return;
    exportFailure_.reset();
    noteChange();
}

// --- jumps --------------------------------------------------------------------------------------

void HistoryListModel::startJump() {
    std::shared_ptr<JumpRun> run;
    if (inputs_.jump) {
        run = std::make_shared<JumpRun>();
        run->jump = *inputs_.jump;
        run->jumped = inputs_.jumped;
    }
    // Only one run is active at a time. A new jump replaces the one queued in nextJump_, so of
    // several quick jumps only the latest follows the current run. If the jump was withdrawn,
    // `run` is null: the current run is hurried along and nothing follows it.
    if (jumpRun_) {
        jumpRun_->superseded = true;
        if (jumpRun_->waiting) jumpRun_->task.cancel();
        nextJump_ = std::move(run);
        return;
    }
    if (!run) return;
    jumpRun_ = run;
    run->task = spawnMain(*context_.queue, jumpFlow(run));
}

Task<void> HistoryListModel::jumpFlow(std::shared_ptr<JumpRun> run) {
    // read takes its filter from query_, so the query must be cleared first or the target could be
    // missing from the result.
    if (!query_.empty()) {
        query_.clear();
        noteChange();
    }
    // A read of its own: the target is searched among all entries as they are now.
    const std::uint64_t generation = ++readGeneration_;
    std::shared_ptr<const Snapshot> snapshot = co_await read();
    if (snapshot) apply(*snapshot, generation);
    // If the read failed, the search falls back on the entries already in the list.
    const std::vector<HistoryEntry>& candidates = snapshot ? snapshot->entries : entries_;

    std::optional<std::string> target;
    if (run->jump.entryID) {
        for (const HistoryEntry& entry : candidates) {
            if (entry.id == *run->jump.entryID) {
                target = entry.id;
                break;
            }
        }
    }
    if (!target) {
        // Reached when no id was given or its entry is gone. Takes the first entry in list order
        // dated strictly before the wanted date: with entries at 30, 20 and 10 and a date of 20,
        // that is the one at 10.
        for (const HistoryEntry& entry : candidates) {
            if (entry.createdAt.secondsSince2001 < run->jump.near.secondsSince2001) {
                target = entry.id;
                break;
            }
        }
    }
    // With those entries and a date of 5 none is earlier, so the last in the list is taken. An
    // empty list leaves no target.
    if (!target && !candidates.empty()) target = candidates.back().id;

    // A run superseded during its read skips the delay but still scrolls and calls back before the
    // next one starts.
    if (target && !run->superseded && !closed_) {
        run->waiting = true;
        co_await sleepFor(*context_.clock, durationFromSeconds(jumpDelaySeconds),
                          OnCancel::EndEarly);
        run->waiting = false;
    }
    if (closed_) co_return;
    if (target) {
        // The sequence rises by one each time (1, 2, 3), so two jumps to the same entry still give
        // different requests.
        scrollRequest_ = ScrollRequest{*target, scrollRequest_ ? scrollRequest_->sequence + 1 : 1};
        setFocus(*target);
        noteChange();
    }
    // Called while jumpRun_ is still set. If the callback changes the inputs and so reaches
    // startJump, the new jump goes into nextJump_ and starts just below instead of running beside
    // this one.
    if (run->jumped) run->jumped();
    if (jumpRun_ == run) jumpRun_.reset();
    if (nextJump_) {
        jumpRun_ = std::move(nextJump_);
        nextJump_.reset();
        jumpRun_->task = spawnMain(*context_.queue, jumpFlow(jumpRun_));
    }
}

void HistoryListModel::setFocus(std::optional<std::string> id) {
    // Focusing the same entry again notifies nobody but restarts its time, since the old timer is
    // cancelled and a new one is set.
    focusExpiry_.cancel();
    const std::uint64_t generation = ++focusGeneration_;
    if (focusID_ != id) {
        focusID_ = std::move(id);
        noteChange();
    }
    // Clearing the focus needs no timer; this also ends the chain when the expiry below calls
    // setFocus with nullopt.
    if (!focusID_) return;
    // The timer holds the model weakly, so a pending expiry doesn't keep it alive.
    std::weak_ptr<HistoryListModel> weak = weak_from_this();
    std::shared_ptr<MainQueue> queue = context_.queue;
    // The timer only posts; a later focus has cancelled it or moved the generation on by then.
    focusExpiry_ =
        context_.clock->schedule(durationFromSeconds(focusSeconds), [weak, queue, generation] {
            queue->post([weak, generation] {
                auto self = weak.lock();
                if (self && self->focusGeneration_ == generation) self->setFocus(std::nullopt);
            });
        });
}

}  // namespace dovra
