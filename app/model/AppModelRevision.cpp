// The last verified insertion taken back (within 30 s) or revised by a spoken instruction
// (within 180 s), for the account that made it and while nothing else runs.

#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/Text.hpp"
#include "foundation/ThreadPool.hpp"
#include "insertion/RevisionGate.hpp"
#include "model/AppModel.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/RevisionRules.hpp"
#include "service/VoiceOptions.hpp"
#include "stores/HistoryStore.hpp"
#include "ui/UserMessage.hpp"

namespace dovra {

namespace {

// Takes the last insertion back or replaces it with a version revised by a spoken instruction.
// Undo goes straight from undoLastInsertion to runUndo. A revision has two halves:
// reviseLastInsertion sets the record aside and starts a dictation in instruction mode, and
// finishRevision later receives the spoken text, asks the service and replaces the insertion.
// Between the halves the state lives in revisionRecord_, revising_ and the engine's instruction
// mode, which must be set and cleared together. Both paths run under an operation and check that
// it is current before they touch the bar.
RevisionSource sourceOf(const InsertionRecord& record, const std::string& accountID) {
    return RevisionSource{accountID, record.text, record.at};
}

// The decision's own name completes the key, so a decision that can be shown needs a matching
// rev.err entry in the table.
std::string gateMessage(RevisionDecision decision) {
    return l10n::text("rev.err." + std::string(toString(decision)), l10n::kAppTable);
}

}  // namespace

// The limit itself is outside the window: with a window of 30, an insertion made at second 1000
// qualifies at 1029 and no longer at 1030. A record made under another account never qualifies.
bool AppModel::canTouchLastInsertion(double window) const {
    const std::optional<InsertionRecord>& record = lastInsertion_.value();
    const auto& engine = engine_.value();
    if (!record || !engine || record->accountID != engine->account()->user().uid) return false;
    if (operationID_.value() || engine->isActive() || screenLocked_) return false;
    return clock_->date().secondsSince2001 - record->at.secondsSince2001 < window;
}

bool AppModel::canUndoLastInsertion() const { return canTouchLastInsertion(kUndoWindow); }

bool AppModel::canReviseLastInsertion() const { return canTouchLastInsertion(kRevisionWindow); }

void AppModel::undoLastInsertion() {
    if (!canUndoLastInsertion()) return;
    // Copied because clearLastInsertion empties the original before the task runs. The check above
    // has already established that both the record and the engine exist.
    InsertionRecord record = *lastInsertion_.value();
    std::shared_ptr<DictationEngine> engine = engine_.value();
    const std::optional<Uuid> operation = beginOperation(engine);
    // Without an operation the record is left in place, so the undo can be asked for again.
    if (!operation) return;
    // An insertion is taken back once.
    clearLastInsertion();
    undoTask_ = spawnMain(*queue_, runUndo(engine, *operation, std::move(record)));
}

Task<void> AppModel::runUndo(std::shared_ptr<DictationEngine> engine, Uuid operation,
                             InsertionRecord record) {
    // The task starts after undoLastInsertion has returned, and the operation may have been
    // replaced by then.
    if (!isCurrentOperation(operation, engine)) {
        endOperation(operation);
        co_return;
    }
    const std::optional<FieldGuard::Verdict> verdict =
        co_await desktop_->undoInsertion(std::move(record));
    if (isCurrentOperation(operation, engine)) {
        // No verdict at all counts as a refusal, just like one that does not allow the change.
        if (verdict && FieldGuard::isInsert(*verdict)) {
            hideBar();
        } else {
            showMessage(l10n::text("undo.refused", l10n::kAppTable), true, false);
        }
    }
    endOperation(operation);
}

void AppModel::reviseLastInsertion() {
    if (!canReviseLastInsertion()) return;
    InsertionRecord record = *lastInsertion_.value();
    std::shared_ptr<DictationEngine> engine = engine_.value();
    const std::string accountID = engine->account()->user().uid;
    const RevisionDecision decision =
        RevisionGate::decide(sourceOf(record, accountID), accountID, clock_->date());
    if (decision != RevisionDecision::allowed) {
        showMessage(gateMessage(decision), true, false);
        return;
    }
    // Record, flag and instruction mode are set before the dictation begins, so it runs as an
    // instruction from its start. If it cannot begin, all three are put back.
    revisionRecord_ = record;
    publish(revising_, true);
    engine->setInstructionMode(true);
    if (!beginDictation()) {
        publish(revising_, false);
        revisionRecord_.reset();
        engine->setInstructionMode(false);
    }
}

// Shared ending for a revision that stops before the service is called. Callers have already
// checked that the operation is current, so the message can be shown unconditionally.
void AppModel::endRevision(const std::string& message,
                           const std::shared_ptr<DictationEngine>& engine, const Uuid& operation) {
    showMessage(message, true, false);
    engine->dismiss();
    endOperation(operation);
}

Task<void> AppModel::finishRevision(std::optional<std::string> instruction,
                                    std::shared_ptr<DictationEngine> engine, Uuid operation) {
    if (!isCurrentOperation(operation, engine)) co_return;
    // Taken before the first wait, so that stillWanted can notice a session change during the
    // service call or the history write.
    const Uuid epoch = sessionEpoch_;
    escapeHotKey_.reset();
    std::optional<InsertionRecord> record = std::move(revisionRecord_);
    // Moving from an optional leaves it holding a moved-from value, so it has to be emptied
    // explicitly.
    revisionRecord_.reset();
    publish(revising_, false);
    engine->setInstructionMode(false);
    publish(recordingStarted_, std::nullopt);
    // The recording state is cleared first, even for an engine that has since been replaced; only
    // the message and the service call are skipped.
    if (engine != engine_.value()) {
        endOperation(operation);
        co_return;
    }
    if (!record) {
        // The window ran out while the instruction was recorded (its timer dropped the
        // record): say so rather than leave the bar processing.
        endRevision(gateMessage(RevisionDecision::expired), engine, operation);
        co_return;
    }
    const std::string trimmed = instruction ? trimWhitespacesAndNewlines(*instruction) : "";
    if (!instruction || !RevisionRules::isValidInstruction(trimmed)) {
        // A recording that failed says why itself; sending it again would paste the
        // instruction as dictation, so it is not offered.
        const DictationState state = engine->state().value();
        // The engine's failure is consulted when no instruction arrived at all. One that arrived
        // but is not valid gets the general unclear message.
        const auto* failed = instruction ? nullptr : state.failedCase();
        endRevision(
            failed ? failed->failure.message : l10n::text("rev.err.unclear", l10n::kAppTable),
            engine, operation);
        co_return;
    }
    std::shared_ptr<DovraAccount> account = engine->account();
    const std::string accountID = account->user().uid;
    // The gate is asked a second time with the present clock, because recording the instruction
    // took time since reviseLastInsertion asked it.
    const RevisionDecision decision =
        RevisionGate::decide(sourceOf(*record, accountID), accountID, clock_->date());
    if (decision != RevisionDecision::allowed) {
        endRevision(gateMessage(decision), engine, operation);
        co_return;
    }
    VoiceOptions options = account->voiceOptions(std::nullopt);
    // A revision never translates and never applies a template.
    options.translationTarget.clear();
    options.template_.clear();
    const std::string requestID = DovraAPI::newRequestID(clock_->date());
    auto calls = std::make_shared<const DovraVoiceCalls>(account->api());
    const std::string original = record->text;

    std::optional<std::string> revised;
    std::exception_ptr failure;
    auto call = [calls, original, trimmed, options, requestID](std::stop_token stop) {
        return calls->revise(original, trimmed, options, requestID, stop).text;
    };
    try {
        revised = co_await background(*pool_, std::move(call));
    } catch (...) {
        failure = std::current_exception();
    }
    const std::stop_token cancelled = co_await currentStopToken();
    const bool current = isCurrentOperation(operation, engine) && !cancelled.stop_requested();
    // Three cases meet here: a failure in a current operation is reported and the engine
    // dismissed, while a failure or an answer that comes too late is dropped without a message or
    // a history entry.
    if (!revised || !current) {
        if (!revised && current) {
            showMessage(userMessage(failure), true, false);
            engine->dismiss();
        }
        endOperation(operation);
        co_return;
    }
    Task<void> keeping =
        keepHistoryEntry(pool_, account, *revised, "revision", clock_->date(), original);
    co_await std::move(keeping);
    publish(historyRevision_, historyRevision_.value() + 1);
    const std::stop_token cancelledMeanwhile = co_await currentStopToken();
    // The revision is already in the history at this point; cancelling now keeps the inserted text
    // as it was.
    if (!isCurrentOperation(operation, engine) || cancelledMeanwhile.stop_requested()) {
        endOperation(operation);
        co_return;
    }
    publish(lastResult_, *revised);

    // Looked up by the process that received the insertion, since another application may be in
    // front by now.
    std::optional<RunningApplication> target =
        desktop_->runningApplication(record->start.processID);
    std::function<bool()> stillWanted = stillWantedFor(engine, epoch);
    const ReplacementOutcome outcome = co_await desktop_->replaceInsertion(
        *record, *revised, std::move(target), std::move(stillWanted));
    if (isCurrentOperation(operation, engine)) {
        if (outcome.problem) {
            // After a failed replacement the record is dropped, so neither undo nor another
            // revision works from it.
            clearLastInsertion();
            if (outcome.problem->held) {
                showMessage(outcome.problem->message, true, false);
            } else {
                showMessage(outcome.problem->message, true, false, *revised);
            }
        } else {
            std::optional<InsertionRecord> next;
            if (outcome.after) {
                // The new record keeps the original start but takes the revised text and the
                // present time, so both windows begin again. Text inserted at second 0 and revised
                // at second 100 can be undone until 130 and revised until 280. Without an after
                // state, an empty record is passed on.
                next = InsertionRecord{accountID, record->start, *outcome.after, *revised,
                                       clock_->date()};
            }
            rememberInsertion(std::move(next));
            hideBar();
        }
        engine->dismiss();
    }
    endOperation(operation);
}

}  // namespace dovra
