// Start at login (the user's autostart entry) and the practice prompt after the first
// sign-in.

#include "auth/DovraSession.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "model/AppModel.hpp"

namespace dovra {

void AppModel::setLaunchAtLogin(bool enabled) {
    std::optional<std::string> note;
    const Desktop::LoginItemStatus status = desktop_->loginItemStatus();
    // The desktop asks nobody's approval: an entry written is in force at the next login.
    try {
        if (enabled && status != Desktop::LoginItemStatus::enabled) {
            desktop_->registerLoginItem();
        } else if (!enabled && status != Desktop::LoginItemStatus::notRegistered) {
            desktop_->unregisterLoginItem();
        }
    } catch (const std::exception& error) {
        log::error("start at login: {}", error.what());
        note = l10n::text("mac.login.failed", l10n::kAppTable);
    }
    publish(launchAtLoginNote_, std::move(note));
    publish(launchAtLogin_, desktop_->loginItemStatus() == Desktop::LoginItemStatus::enabled);
}

void AppModel::refreshLaunchAtLogin() {
    publish(launchAtLogin_, desktop_->loginItemStatus() == Desktop::LoginItemStatus::enabled);
    publish(launchAtLoginNote_, std::nullopt);
}

void AppModel::schedulePracticePrompt() {
    practiceTimer_ = after(kPracticeDelay, [](AppModel& model) { model.showPracticePrompt(); });
}

void AppModel::showPracticePrompt() {
    if (!accessibilityTrusted_.value() || !currentAccount() || operationID_.value() ||
        screenLocked_ || systemAsleep_ || !defaults_->boolValue(kOnboardedKey).value_or(false) ||
        defaults_->boolValue(kPracticeShownKey).value_or(false)) {
        return;
    }
    // Marked before anything shows, so the prompt comes once whatever the answer.
    defaults_->set(kPracticeShownKey, true);
    const std::optional<std::string> holdKey =
        isAvailableOnDesktop(holdChoice_.value()) ? holdKeyName(holdChoice_.value()) : std::nullopt;
    const std::string body =
        holdKey ? l10n::textFormat("mac.practice.hold", l10n::kAppTable, {*holdKey})
                : l10n::textFormat("mac.practice.toggle", l10n::kAppTable,
                                   {chordText(toggleChoice_.value())});
    Desktop::Alert alert{l10n::text("mac.practice.title", l10n::kAppTable),
                         body,
                         {l10n::text("mac.practice.open", l10n::kAppTable),
                          l10n::text("mac.practice.done", l10n::kAppTable)}};
    std::weak_ptr<AppModel> weak = weak_from_this();
    desktop_->showAlert(std::move(alert), [weak](int button) {
        auto self = weak.lock();
        if (!self || button != 0 || self->desktop_->openTextEditor()) return;
        // A desktop without a plain-text application: say so rather than do nothing.
        self->desktop_->showAlert(
            Desktop::Alert{l10n::text("mac.practice.title", l10n::kAppTable),
                           l10n::text("practice.noEditor", l10n::kAppTable),
                           {l10n::text("mac.practice.done", l10n::kAppTable)}},
            [](int) {});
    });
}

}  // namespace dovra
