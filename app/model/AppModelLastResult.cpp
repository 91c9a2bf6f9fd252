// The last result again: pasted into the application in front now, or copied.

#include "auth/DovraAccount.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Localization.hpp"
#include "foundation/MainQueue.hpp"
#include "model/AppModel.hpp"

namespace dovra {

void AppModel::copyLastResult() {
    std::optional<std::string> text =
        copiedOffer_.value() ? copiedOffer_.value() : lastResult_.value();
    if (!text) {
        showMessage(l10n::text("mac.last.none", l10n::kAppTable), true, false);
        return;
    }
    desktop_->copyText(*text);
    // The information replaces any offer, whose buttons go with it.
    showMessage(l10n::text("mac.last.copied", l10n::kAppTable), false, false);
}

void AppModel::pasteLastResult() {
    std::shared_ptr<DictationEngine> engine = engine_.value();
    if (!engine) {
        showMessage(l10n::text("mac.sign_in_first", l10n::kAppDefaultTable), true, false);
        return;
    }
    std::optional<std::string> text =
        copiedOffer_.value() ? copiedOffer_.value() : lastResult_.value();
    if (!text) {
        showMessage(l10n::text("mac.last.none", l10n::kAppTable), true, false);
        return;
    }
    // Trust is read without waiting on the bus; the answer decides in a later turn.
    refreshAccessibilityTrust();
    if (!accessibilityTrusted_.value()) {
        requestAccessibility();
        return;
    }
    if (engine->isActive() || startTask_ || polishingSelection_.value()) return;
    const std::optional<Uuid> operation = beginOperation(engine);
    if (!operation) return;
    // As the key's own events tell it: no round trip to the server before the paste's reads.
    std::optional<RunningApplication> target = desktop_->frontApplicationAsHeard();
    hideBar();
    pasteLastTask_ = spawnMain(*queue_, runPasteLast(std::move(*text), engine, *operation,
                                                     std::move(target), sessionEpoch_));
}

std::function<bool()> AppModel::stillWantedFor(const std::shared_ptr<DictationEngine>& engine,
                                               const Uuid& epoch) {
    std::weak_ptr<AppModel> weak = weak_from_this();
    return [weak, weakEngine = std::weak_ptr(engine), epoch] {
        auto self = weak.lock();
        auto current = weakEngine.lock();
        return self && current && self->isCurrentEpoch(current, epoch);
    };
}

Task<void> AppModel::runPasteLast(std::string text, std::shared_ptr<DictationEngine> engine,
                                  Uuid operation, std::optional<RunningApplication> target,
                                  Uuid epoch) {
    if (!isCurrentOperation(operation, engine)) {
        endOperation(operation);
        co_return;
    }
    std::function<bool()> stillWanted = stillWantedFor(engine, epoch);
    std::optional<FocusedElement> noStart;
    const InsertionOutcome outcome = co_await desktop_->verifyAndInsert(
        text, std::move(target), std::move(noStart), std::move(stillWanted), false);
    if (isCurrentOperation(operation, engine)) {
        if (outcome.problem && !outcome.problem->held) {
            showMessage(outcome.problem->message, true, false, text);
        } else if (outcome.problem) {
            showMessage(outcome.problem->message, true, false);
        } else {
            // The field changed: the earlier insertion can no longer be revised or removed.
            clearLastInsertion();
        }
    }
    endOperation(operation);
}

}  // namespace dovra
