// The selection polish: the text selected in the front application's field goes to the
// service and the answer is pasted over it, guarded against the field having changed.

#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/BackgroundToEnd.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "insertion/InputSafety.hpp"
#include "model/AppModel.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "stores/HistoryStore.hpp"
#include "ui/UserMessage.hpp"
#include "usage/UsageFeature.hpp"

namespace dovra {

// Sends the selected text of the front field to the service and pastes the answer over it.
// polishSelection checks sign-in, trust and a usable selection, takes an operation, shows the
// processing bar and spawns runPolish with the field as it was read. runPolish calls the service
// on the pool, keeps a history entry, then pastes, and checks after each of these waits that its
// operation is still the current one. The operation ID, the polishing flag, the task and the
// escape key are shared state, released together when the polish ends.
void AppModel::polishSelection() {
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
        // The application and the focused element are read in two steps, so focus can move between
        // them. A field of another process counts as no selection.
        if (element && element->field && element->field->processID == front->processID) {
            selected = InputSafety::selectedText(element->field->snapshot);
        }
    }
    if (!selected) {
        // While a dictation is active the request is dropped silently, so its bar is not replaced
        // by a message.
        if (!engine->isActive()) {
            showMessage(l10n::text("mac.select_first", l10n::kAppDefaultTable), true, false);
        }
        return;
    }
    const std::optional<Uuid> operation = beginOperation(engine);
    if (!operation) return;
    const Uuid epoch = sessionEpoch_;
    publish(polishingSelection_, true);
    publish(bar_, Bar::processing());
    showPanel();
    registerEscape();
    selectionTask_ = spawnMain(*queue_, runPolish(engine, *operation, epoch, std::move(*selected),
                                                  std::move(front), std::move(element)));
}

Task<void> AppModel::runPolish(std::shared_ptr<DictationEngine> engine, Uuid operation, Uuid epoch,
                               std::string selected, std::optional<RunningApplication> front,
                               std::optional<FocusedElement> element) {
    std::shared_ptr<DovraAccount> account = engine->account();
    const std::string requestID = DovraAPI::newRequestID(clock_->date());
    auto calls = std::make_shared<const DovraVoiceCalls>(account->api());

    // The options read the account's stores, so they are gathered on the pool with the call.
    struct Answer {
        VoiceOptions options;
        std::string text;
    };
    std::optional<std::string> app;
    if (front) app = front->bundleIdentifier;
    std::optional<std::string> polished;
    VoiceOptions options;
    std::exception_ptr failure;
    // Everything is captured by value: the closure runs on the pool while this coroutine is
    // suspended, and selected is needed again for the history entry.
    auto call = [calls, account, app, selected, requestID](std::stop_token stop) {
        Answer answer;
        answer.options = account->voiceOptions(app);
        answer.text = calls->polish(selected, answer.options, requestID, stop);
        return answer;
    };
    try {
        Answer answer = co_await background(*pool_, std::move(call));
        options = std::move(answer.options);
        polished = std::move(answer.text);
    } catch (...) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the stop token must be read before deciding whether to report it.
        failure = std::current_exception();
    }
    const std::stop_token cancelled = co_await currentStopToken();
    const bool current = isCurrentOperation(operation, engine) && !cancelled.stop_requested();
    // A failure is shown while the operation is current and not cancelled; otherwise the polish
    // ends without a message.
    if (!polished) {
        if (current) showMessage(userMessage(failure), true, false);
        finishSelectionPolish(operation);
        co_return;
    }
    if (!current) {
        finishSelectionPolish(operation);
        co_return;
    }
    // The entry is kept before the paste, with the main queue free while it is written.
    Task<void> keeping = keepHistoryEntry(
        pool_, account, *polished, UsageFeature::selectionKind(options), clock_->date(), selected);
    co_await std::move(keeping);
    publish(historyRevision_, historyRevision_.value() + 1);
    // Writing the entry was another wait, so both conditions are tested afresh. A polish cancelled
    // here stays in the history but is neither pasted nor made the last result.
    const std::stop_token cancelledMeanwhile = co_await currentStopToken();
    if (!isCurrentOperation(operation, engine) || cancelledMeanwhile.stop_requested()) {
        finishSelectionPolish(operation);
        co_return;
    }
    // Published before the paste, so a refused paste still leaves the text to copyLastResult and
    // pasteLastResult.
    publish(lastResult_, *polished);

    std::function<bool()> stillWanted = stillWantedFor(engine, epoch);
    // The answer replaces the selection: the field must still show what was sent.
    const InsertionOutcome outcome = co_await desktop_->verifyAndInsert(
        *polished, std::move(front), std::move(element), std::move(stillWanted), true);
    if (!isCurrentOperation(operation, engine)) {
        finishSelectionPolish(operation);
        co_return;
    }
    // The polished text goes along with the message unless the problem is held.
    if (outcome.problem && !outcome.problem->held) {
        showMessage(outcome.problem->message, true, false, *polished);
    } else if (outcome.problem) {
        showMessage(outcome.problem->message, true, false);
    } else {
        hideBar();
    }
    // Nothing suspends between the check above and this cleanup, so the state released here still
    // belongs to this operation.
    publish(polishingSelection_, false);
    selectionTask_ = {};
    escapeHotKey_.reset();
    endOperation(operation);
}

// Works from its arguments alone and uses no member of the model. Callers await it outside any try
// block, so a failed write has to be contained here or it would end their polish or revision
// before the paste.
Task<void> AppModel::keepHistoryEntry(std::shared_ptr<ThreadPool> pool,
                                      std::shared_ptr<DovraAccount> account, std::string text,
                                      std::string source, Date createdAt, std::string heard) {
    auto adding = [account = std::move(account), text = std::move(text), source = std::move(source),
                   createdAt, heard = std::move(heard)] {
        ignoringFailure("history: keeping an entry",
                        [&] { account->history().add(text, source, createdAt, heard); });
    };
    co_await backgroundToEnd(*pool, std::move(adding));
}

void AppModel::finishSelectionPolish(const Uuid& operation) {
    // A newer operation may already own the flag, the task and the escape key, so a late finisher
    // leaves them alone.
    if (operationID_.value() != operation) return;
    publish(polishingSelection_, false);
    selectionTask_ = {};
    endOperation(operation);
    escapeHotKey_.reset();
}

}  // namespace dovra
