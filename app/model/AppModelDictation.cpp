// One dictation's road through the model: the gate, begin, the start and finish flows, the
// end of a job (delivery or failure), cancel, retry and restart.

#include "audio/AudioRecorder.hpp"
#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Join.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "insertion/InputSafety.hpp"
#include "model/AppModel.hpp"
#include "stores/AppStyleStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra {

// --- the gate ---------------------------------------------------------------------------------

bool AppModel::isBusy() const {
    const auto& engine = engine_.value();
    // The operation ID outlives the engine's own activity: it stays set from the gate until the
    // paste is settled, so the model still counts as busy after the engine has finished.
    return operationID_.value().has_value() || (engine && engine->isActive()) ||
           polishingSelection_.value();
}

bool AppModel::isRecording() const {
    const auto& engine = engine_.value();
    // The start task is held from beginDictation until finishDictation takes it, which covers the
    // moments before the engine itself reports that it is recording.
    return static_cast<bool>(startTask_) || (engine && engine->state().value().isRecording());
}

std::optional<Uuid> AppModel::beginOperation(const std::shared_ptr<DictationEngine>& engine) {
    // These refusals are silent. Comparing with the published engine keeps a caller that still
    // holds a replaced engine from starting work on it.
    if (operationID_.value() || screenLocked_ || systemAsleep_ || !engine ||
        engine->account()->isClosed() || engine != engine_.value()) {
        return std::nullopt;
    }
    const Uuid operation = Uuid::random();
    // The lease comes before the ID is published, so a refusal here leaves nothing to undo. From
    // here on, endOperation is what gives the lease back.
    if (!lease_.acquire(operation)) {
        showMessage(l10n::text("mac.input.busy", l10n::kAppTable), true, false);
        return std::nullopt;
    }
    publish(operationID_, operation);
    return operation;
}

bool AppModel::isCurrentOperation(const Uuid& operation,
                                  const std::shared_ptr<DictationEngine>& engine) const {
    const auto& current = engine_.value();
    if (!current || current != engine) return false;
    // Flows ask this again after each wait on the engine or the desktop, because a cancel, an
    // account change or a lock may have happened while they were suspended.
    return InputSafety::mayInsert(operation, operationID_.value(), !engine->account()->isClosed(),
                                  screenLocked_ || systemAsleep_);
}

bool AppModel::isCurrentEpoch(const std::shared_ptr<DictationEngine>& engine,
                              const Uuid& epoch) const {
    const auto& current = engine_.value();
    // Unlike isCurrentOperation this ignores the operation ID: it holds for as long as the same
    // engine and epoch do, whichever operation is running.
    return current && current == engine && !engine->account()->isClosed() &&
           sessionEpoch_ == epoch && !screenLocked_ && !systemAsleep_;
}

// --- begin and finish -------------------------------------------------------------------------

bool AppModel::beginDictation() {
    std::shared_ptr<DictationEngine> engine = engine_.value();
    if (!engine) {
        showMessage(l10n::text("mac.sign_in_first", l10n::kAppDefaultTable), true, false);
        return false;
    }
    // Tested before beginOperation, so a press that comes too early neither takes the lease nor
    // shows a message.
    if (engine->isActive() || startTask_ || polishingSelection_.value()) return false;
    const std::optional<Uuid> operation = beginOperation(engine);
    if (!operation) return false;

    // A revising dictation records an instruction about text already inserted. It therefore reads
    // no field, leaves the front application's interface mode alone and gives the engine no style
    // host.
    const bool revising = revising_.value();
    target_ = desktop_->frontApplication();
    // Set before the focused element is read, so that the read happens with the mode already on.
    // endOperation restores it.
    if (!revising) desktop_->setEnhancedUserInterface(target_);
    startField_ = revising ? std::nullopt : desktop_->readFocusedElement();
    const std::optional<std::string> app = target_ ? target_->bundleIdentifier : std::nullopt;
    engine->setStyleHost(revising ? std::nullopt : app);
    if (!revising) {
        // The note rewrites the styles' file: on the pool, never waited for.
        (void)pool_->spawn([account = engine->account(), app](std::stop_token) {
            // The job holds the account and its own copy of the identifier, not the model, so it
            // can finish even if the model is gone by then.
            ignoringFailure("dictation: noting the front application", [&] {
                account->appStyles().noteApp(app ? std::optional<std::string_view>(*app)
                                                 : std::nullopt);
            });
        });
    }

    publish(canRetry_, false);
    publish(canRestart_, false);
    publish(bar_, Bar::recording());
    // A provisional time, so the bar can count at once; runStart replaces it with the engine's own
    // start time.
    publish(recordingStarted_, clock_->date());
    publish(liveText_, std::string());
    publish(liveIsRaw_, false);
    showPanel();
    // Comes before the start flow is spawned, because that flow drops the hot key again when the
    // engine refuses.
    registerEscape();
    startTask_ = spawnMain(*queue_, runStart(engine, *operation));
    // startTask_ is not a published field, so views that ask isRecording() need this notice to
    // look again.
    noteChange();
    return true;
}

void AppModel::registerEscape() {
    // Dictation and resend both come through here; a key that is already registered is kept.
    if (escapeHotKey_) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Without Escape the dictation goes on; the bar's cancel button still works.
    escapeHotKey_ = desktop_->registerHotKey(kEscapeKeyCode, 0, [weak] {
        if (auto self = weak.lock()) self->cancelDictation();
    });
}

// Starts the engine and answers whether recording really began; runFinish joins this result. A
// refusal is cleaned up and shown here, while a start that succeeded too late is cancelled on the
// engine.
Task<bool> AppModel::runStart(std::shared_ptr<DictationEngine> engine, Uuid operation) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    std::function<bool()> stillCurrent = [weak, operation, weakEngine = std::weak_ptr(engine)] {
        auto self = weak.lock();
        auto current = weakEngine.lock();
        return self && current && self->isCurrentOperation(operation, current);
    };
    const std::optional<std::string> refusal =
        co_await engine->start(DictationOwner::app, false, std::move(stillCurrent));
    if (refusal) {
        // Whoever ended or replaced the operation has already set the bar and the state, so a late
        // refusal stays quiet.
        if (!isCurrentOperation(operation, engine)) co_return false;
        endOperation(operation);
        // Without this reset the next ordinary dictation would be taken for an instruction.
        if (revising_.value()) {
            publish(revising_, false);
            revisionRecord_.reset();
            engine->setInstructionMode(false);
        }
        escapeHotKey_.reset();
        showMessage(*refusal, true, false);
        if (microphone_ && !AudioRecorder::isAuthorized(*microphone_)) {
            desktop_->openSettingsPane(SettingsPane::microphone);
        }
        co_return false;
    }
    const std::stop_token cancelled = co_await currentStopToken();
    // The engine may have started although the user cancelled during the wait. Then the recording
    // must be stopped here, or it would run on with no operation behind it.
    if (isCurrentOperation(operation, engine) && !cancelled.stop_requested()) {
        publish(recordingStarted_, engine->startedAt().value());
        co_return true;
    }
    engine->cancel(std::nullopt);
    co_return false;
}

void AppModel::finishDictation() {
    std::shared_ptr<DictationEngine> engine = engine_.value();
    if (!engine || !startTask_ || !operationID_.value()) return;
    // Moving the task out makes a second press return at the check above. It also lets the finish
    // flow wait for a start that has not settled yet, so a very quick press and release still runs
    // in order.
    SpawnedTask<bool> start = std::exchange(startTask_, {});
    finishTask_ = spawnMain(*queue_, runFinish(std::move(start), *operationID_.value(), engine));
    noteChange();
}

void AppModel::toggleDictation() {
    if (isRecording()) {
        finishDictation();
    } else {
        // A press during processing or delivery lands here too, and is refused because the engine
        // is active or the operation is still held.
        beginDictation();
    }
}

Task<void> AppModel::runFinish(SpawnedTask<bool> start, Uuid operation,
                               std::shared_ptr<DictationEngine> engine) {
    bool started = false;
    try {
        started = co_await join(start);
    } catch (const CancellationError&) {
        started = false;
    }
    // Nothing is cleaned up here: a refused start has ended its operation in runStart, and
    // cancelDictation ends its own.
    if (!started || !isCurrentOperation(operation, engine)) co_return;
    publish(bar_, Bar::processing());
    showPanel();
    const std::optional<std::string> text =
        co_await engine->finish("dictation", DictationOwner::app);
    // A revising dictation recorded an instruction, not a text to insert.
    if (revising_.value()) {
        co_await finishRevision(text, engine, operation);
        co_return;
    }
    // An empty text is passed on as well; engineFinished then reads the engine's state to tell a
    // failure from a quiet end.
    engineFinished(text, engine, operation);
}

// --- the end of a job -------------------------------------------------------------------------

void AppModel::showMessage(std::string text, bool isError, bool persistent,
                           std::optional<std::string> offer) {
    hideWork_.cancel();
    const bool hasOffer = offer.has_value();
    publish(copiedOffer_, std::move(offer));
    publish(bar_, Bar::message(std::move(text), isError));
    showPanel();
    if (persistent) return;
    // An offer outweighs the error flag: a failed paste that offers its text stays 12 s, a plain
    // error 6 s, and a plain notice 1.6 s.
    const double delay = hasOffer ? kOfferMessage : (isError ? kErrorMessage : kInfoMessage);
    // Must follow showPanel, which cancels hideWork_; a timer set earlier would be lost and the
    // message would stay up.
    hideWork_ = after(delay, [](AppModel& model) { model.hideBar(); });
}

void AppModel::showPanel() {
    hideWork_.cancel();
    const Bar::Kind kind = bar_.value().kind;
    // Live text needs the user's preference and a bar that is recording or processing; a selection
    // being polished never shows it.
    const bool live = wantsLivePanel() && !polishingSelection_.value() &&
                      (kind == Bar::Kind::recording || kind == Bar::Kind::processing);
    const bool wide = kind == Bar::Kind::message;
    if (showPanel_) showPanel_(live, wide);
}

bool AppModel::wantsLivePanel() const {
    const auto& engine = engine_.value();
    if (!engine) return false;
    return engine->account()->preferences().load().realtimeInput;
}

void AppModel::hideBar() {
    hideWork_.cancel();
    // Turns a closeCompletion still on its way into a no-op, so it cannot hide a later bar.
    completionCloseID_.reset();
    publish(bar_, Bar::hidden());
    publish(canRetry_, false);
    publish(canRestart_, false);
    publish(copiedOffer_, std::nullopt);
    if (hidePanel_) hidePanel_();
}

void AppModel::dismissBar() {
    if (const auto& engine = engine_.value()) engine->dismiss();
    hideBar();
}

// First dictations and resends both end here. A text is parked for delivery with the operation
// still held; without one the operation ends at once and the bar shows the failure or disappears.
void AppModel::engineFinished(std::optional<std::string> text,
                              std::shared_ptr<DictationEngine> engine, Uuid operation) {
    if (!isCurrentOperation(operation, engine)) return;
    escapeHotKey_.reset();
    publish(recordingStarted_, std::nullopt);
    if (text) {
        publish(historyRevision_, historyRevision_.value() + 1);
        // Taken before lastResult_ is overwritten, so runDelivery can put it back if the text is
        // held.
        std::optional<std::string> previous = lastResult_.value();
        publish(lastResult_, *text);
        pendingDelivery_ = PendingDelivery{*text, engine, operation, std::move(previous)};
        publish(bar_, Bar::completing());
        showPanel();
        const Uuid closeID = Uuid::random();
        // With the text arriving at 0 s, the fallback delivers at 0.16 s and the bar closes at
        // 0.22 s. If delivery shows a problem in between, the bar is a message by then and
        // closeCompletion leaves it alone.
        completionCloseID_ = closeID;
        after(kCompletionClose, [closeID](AppModel& model) { model.closeCompletion(closeID); });
        completionFallback_.cancel();
        completionFallback_ =
            after(kDeliveryFallback, [](AppModel& model) { model.deliverPending(); });
        return;
    }
    // Ended before the message appears, since retry and restart go through beginOperation, which
    // refuses while an ID is set.
    endOperation(operation);
    const DictationState state = engine->state().value();
    if (const auto* failed = state.failedCase()) {
        const bool retryable = engine->retryAvailable().value();
        const NextAction next = failed->failure.next;
        // At most one of the two buttons is offered. A retryable failure whose next step is a new
        // recording gets neither, so its message is not persistent and leaves after 6 s.
        publish(canRetry_,
                retryable && next != NextAction::restart && next != NextAction::newRecording);
        publish(canRestart_, retryable && next == NextAction::restart);
        showMessage(failed->failure.message, true, canRetry_.value() || canRestart_.value());
        return;
    }
    hideBar();
}

void AppModel::closeCompletion(const Uuid& closeID) {
    if (completionCloseID_ == closeID && bar_.value().kind == Bar::Kind::completing) hideBar();
}

void AppModel::deliverPending() {
    if (!pendingDelivery_) return;
    // Taken out before anything else, so that of several calls only the first delivers.
    PendingDelivery delivery = std::move(*pendingDelivery_);
    pendingDelivery_.reset();
    completionFallback_.cancel();
    completionFallback_ = {};
    if (!isCurrentOperation(delivery.operation, delivery.engine)) return;
    // Target, field and epoch are passed by value, because endOperation clears the first two
    // members while the flow may still need them.
    deliveryTask_ =
        spawnMain(*queue_, runDelivery(std::move(delivery), target_, startField_, sessionEpoch_));
}

Task<void> AppModel::runDelivery(PendingDelivery delivery, std::optional<RunningApplication> target,
                                 std::optional<FocusedElement> start, Uuid epoch) {
    const Uuid operation = delivery.operation;
    std::shared_ptr<DictationEngine> engine = delivery.engine;
    if (!isCurrentOperation(operation, engine)) {
        // Harmless for an outdated operation: endOperation then releases that operation's lease
        // and touches nothing else.
        endOperation(operation);
        co_return;
    }
    std::weak_ptr<AppModel> weak = weak_from_this();
    // Asked during the insertion, and bound to the epoch rather than the operation. Both captures
    // are weak, so a waiting check keeps neither the model nor the engine alive.
    std::function<bool()> stillWanted = [weak, weakEngine = std::weak_ptr(engine), epoch] {
        auto self = weak.lock();
        auto current = weakEngine.lock();
        return self && current && self->isCurrentEpoch(current, epoch);
    };
    const InsertionOutcome outcome = co_await desktop_->verifyAndInsert(
        delivery.text, std::move(target), std::move(start), std::move(stillWanted), false);
    if (!isCurrentOperation(operation, engine)) {
        endOperation(operation);
        co_return;
    }
    if (outcome.problem && !outcome.problem->held) {
        publish(lastInsertion_, std::nullopt);
        // The text was not held, so the message offers it for copying and lastResult_ keeps it.
        showMessage(outcome.problem->message, true, false, delivery.text);
    } else if (outcome.problem) {
        publish(lastInsertion_, std::nullopt);
        // A text kept from a password field must not stay copyable by a shortcut.
        if (lastResult_.value() == delivery.text) {
            publish(lastResult_, std::move(delivery.previousResult));
        }
        showMessage(outcome.problem->message, true, false);
    } else if (outcome.start && outcome.after) {
        // Recorded only when the field is known both before and after the paste. The bar is not
        // touched on success; closeCompletion hides it.
        rememberInsertion(InsertionRecord{engine->account()->user().uid, *outcome.start,
                                          *outcome.after, delivery.text, clock_->date()});
    } else {
        publish(lastInsertion_, std::nullopt);
    }
    engine->dismiss();
    endOperation(operation);
}

void AppModel::endOperation(const Uuid& operation) {
    lease_.release(operation);
    // A late flow gives back its own lease but must not wipe the target, field and tasks of a
    // newer operation.
    if (operationID_.value() != operation) return;
    desktop_->endHandsFree();
    desktop_->restoreEnhancedUserInterface();
    publish(operationID_, std::nullopt);
    finishTask_ = {};
    startTask_ = {};
    startField_.reset();
    target_.reset();
}

void AppModel::rememberInsertion(std::optional<InsertionRecord> record) {
    // Also cancels the previous record's expiry timer, which would otherwise remove the new record
    // before its 180 s are over.
    clearLastInsertion();
    publish(lastInsertion_, record);
    if (!record) return;
    retainedInputExpiry_ =
        after(kRevisionWindow, [](AppModel& model) { model.clearLastInsertion(); });
}

void AppModel::clearLastInsertion() {
    retainedInputExpiry_.cancel();
    retainedInputExpiry_ = {};
    publish(lastInsertion_, std::nullopt);
    revisionRecord_.reset();
}

void AppModel::cancelDictation() {
    // The flows are cancelled before the engine and the operation, so whatever resumes afterwards
    // finds its stop requested or its operation no longer current.
    finishTask_.cancel();
    finishTask_ = {};
    selectionTask_.cancel();
    selectionTask_ = {};
    publish(polishingSelection_, false);
    startTask_.cancel();
    startTask_ = {};
    deliveryTask_.cancel();
    deliveryTask_ = {};
    if (const auto& engine = engine_.value()) {
        engine->cancel(std::nullopt);
        engine->setInstructionMode(false);
    }
    publish(revising_, false);
    revisionRecord_.reset();
    // A text still waiting for its paste is dropped, though lastResult_ keeps it.
    pendingDelivery_.reset();
    completionFallback_.cancel();
    completionFallback_ = {};
    completionCloseID_.reset();
    if (const std::optional<Uuid> operation = operationID_.value()) endOperation(*operation);
    // Repeats part of endOperation for the case where no operation was set.
    desktop_->endHandsFree();
    startField_.reset();
    target_.reset();
    publish(recordingStarted_, std::nullopt);
    escapeHotKey_.reset();
    hideBar();
}

// --- retry and restart ------------------------------------------------------------------------

void AppModel::retarget() {
    const std::optional<RunningApplication> front = desktop_->frontApplication();
    // With this program in front, target and field stay as they were; after an ended operation
    // that means empty.
    if (!front || front->isThisProgram()) return;
    target_ = front;
    desktop_->setEnhancedUserInterface(target_);
    startField_ = desktop_->readFocusedElement();
}

void AppModel::retry() { resendWith(false); }

void AppModel::restart() { resendWith(true); }

void AppModel::resendWith(bool restart) {
    std::shared_ptr<DictationEngine> engine = engine_.value();
    if (!engine || engine->isActive()) return;
    // Only a retry needs the engine's consent here; a restart goes ahead without asking.
    if (!restart && !engine->retryAvailable().value()) return;
    const std::optional<Uuid> operation = beginOperation(engine);
    if (!operation) return;
    // The earlier operation's end cleared the target, and the user may have moved on, so the text
    // goes to whatever is in front now.
    retarget();
    publish(bar_, Bar::processing());
    showPanel();
    registerEscape();
    // Kept as a finish task because nothing is being recorded: isRecording() does not count it,
    // and cancelDictation can still stop it.
    finishTask_ = spawnMain(*queue_, runResend(engine, *operation, restart));
}

Task<void> AppModel::runResend(std::shared_ptr<DictationEngine> engine, Uuid operation,
                               bool restart) {
    std::optional<std::string> text;
    if (restart) {
        text = co_await engine->restart("dictation", DictationOwner::app);
    } else {
        text = co_await engine->retry("dictation", DictationOwner::app);
    }
    engineFinished(text, engine, operation);
}

}  // namespace dovra
