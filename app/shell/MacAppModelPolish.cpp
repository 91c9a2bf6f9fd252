// The selection polish: the text selected in the front application's field goes to the
// service and the answer is pasted over it, guarded against the field having changed.

#include "auth/DovraAccount.hpp"
#include "desktop/UserMessage.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "insertion/MacInputSafety.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "shell/MacAppModel.hpp"
#include "stores/HistoryStore.hpp"
#include "usage/UsageFeature.hpp"

namespace dovra {

// Runs the checks and reads the selection at once, then leaves the slow part to runPolish as a
// task. Sign-in is checked first, then the accessibility permission, and the focused field is read
// after both. A polish or dictation under way, or a pending start, leaves selected empty, so no
// second task is started.
void MacAppModel::polishSelection() {
    std::shared_ptr<DictationEngine> engine = engine_.value();
    if (!engine) {
        showMessage(l10n::text("mac.sign_in_first", l10n::kAppDefaultTable), true, false);
        return;
    }
    refreshAccessibilityTrust();
    if (!accessibilityTrusted_.value()) {
        requestAccessibility();
        return;
    }
    std::optional<RunningApplication> front = desktop_->frontApplication();
    std::optional<FocusedElement> element;
    std::optional<std::string> selected;
    if (!engine->isActive() && !startTask_ && !polishingSelection_.value() && front &&
        !front->isThisProgram()) {
        element = desktop_->readFocusedElement();
        // The focused element must belong to the front application, as both are later handed to
        // the insertion as one target.
        if (element && element->field && element->field->processID == front->processID) {
            selected = MacInputSafety::selectedText(element->field->snapshot);
        }
    }
    if (!selected) {
        // While the engine is active the request is dropped without a message.
        if (!engine->isActive()) {
            showMessage(l10n::text("mac.select_first", l10n::kAppDefaultTable), true, false);
        }
        return;
    }
    const std::optional<Uuid> operation = beginOperation(engine);
    if (!operation) return;
    // Read before the service call, so that stillWantedFor later works with the session the polish
    // began in.
    const Uuid epoch = sessionEpoch_;
    publish(polishingSelection_, true);
    publish(bar_, Bar::processing());
    showPanel();
    registerEscape();
    selectionTask_ = spawnMain(*queue_, runPolish(engine, *operation, epoch, std::move(*selected),
                                                  std::move(front), std::move(element)));
}

// Parameters are taken by value because the coroutine can outlive the call that starts it. The
// model may move on during a suspension, so the operation is checked again before the answer is
// published and after the insertion.
Task<void> MacAppModel::runPolish(std::shared_ptr<DictationEngine> engine, Uuid operation,
                                  Uuid epoch, std::string selected,
                                  std::optional<RunningApplication> front,
                                  std::optional<FocusedElement> element) {
    std::shared_ptr<DovraAccount> account = engine->account();
    VoiceOptions options = account->voiceOptions(front ? front->bundleIdentifier : std::nullopt);
    const std::string requestID = DovraAPI::newRequestID(clock_->date());
    auto calls = std::make_shared<const DovraVoiceCalls>(account->api());

    std::optional<std::string> polished;
    std::exception_ptr failure;
    // Captures its own copies, as selected is needed again for the history entry.
    auto call = [calls, selected, options, requestID](std::stop_token stop) {
        return calls->polish(selected, options, requestID, stop);
    };
    try {
        polished = co_await background(*pool_, std::move(call));
    } catch (...) {
        // Kept for later because co_await, used next for the stop token, is not allowed inside a
        // handler.
        failure = std::current_exception();
    }
    const std::stop_token cancelled = co_await currentStopToken();
    // A cancelled or superseded call shows neither its error nor its answer.
    const bool current = isCurrentOperation(operation, engine) && !cancelled.stop_requested();
    if (!polished) {
        if (current) showMessage(userMessage(failure), true, false);
        finishSelectionPolish(operation);
        co_return;
    }
    if (!current) {
        finishSelectionPolish(operation);
        co_return;
    }
    // History and last result are updated before the insertion, so the answer can still be reached
    // if the paste does not succeed.
    ignoringFailure("polish: keeping the history entry", [&] {
        account->history().add(*polished, UsageFeature::selectionKind(options), clock_->date(),
                               selected);
    });
    publish(historyRevision_, historyRevision_.value() + 1);
    publish(lastResult_, *polished);

    std::function<bool()> stillWanted = stillWantedFor(engine, epoch);
    // The answer replaces the selection: the field must still show what was sent.
    const InsertionOutcome outcome = co_await desktop_->verifyAndInsert(
        *polished, std::move(front), std::move(element), std::move(stillWanted), true);
    if (!isCurrentOperation(operation, engine)) {
        finishSelectionPolish(operation);
        co_return;
    }
    if (outcome.problem && !outcome.problem->held) {
        // A problem not marked held passes the polished text along with its message.
        showMessage(outcome.problem->message, true, false, *polished);
    } else if (outcome.problem) {
        showMessage(outcome.problem->message, true, false);
    } else {
        hideBar();
    }
    publish(polishingSelection_, false);
    selectionTask_ = {};
    escapeHotKey_.reset();
    endOperation(operation);
}

void MacAppModel::finishSelectionPolish(const Uuid& operation) {
    // An operation that has been replaced must not clear the flag, task or hot key of its
    // successor.
    if (operationID_.value() != operation) return;
    publish(polishingSelection_, false);
    selectionTask_ = {};
    endOperation(operation);
    escapeHotKey_.reset();
}

}  // namespace dovra
