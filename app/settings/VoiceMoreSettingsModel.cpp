/*
 * Keeps the page's kept-audio flag, pending deletion question and last error, and passes on
 * changes of the stored preferences. The archive and the preferences store remain the source: the
 * flag is copied in by appear() and setKeepAudio(), and the languages are loaded afresh at each
 * call. Observers are told after the fields are set.
 */
#include "settings/VoiceMoreSettingsModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/MainQueue.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "ui/UserMessage.hpp"

namespace dovra {

std::shared_ptr<VoiceMoreSettingsModel> VoiceMoreSettingsModel::create(
    std::shared_ptr<DovraAccount> account, std::shared_ptr<MainQueue> queue) {
    std::shared_ptr<VoiceMoreSettingsModel> page(
        new VoiceMoreSettingsModel(std::move(account), std::move(queue)));
    // Kept out of the constructor because start() needs weak_from_this(), which works only once
    // the shared_ptr above exists.
    page->start();
    return page;
}

VoiceMoreSettingsModel::VoiceMoreSettingsModel(std::shared_ptr<DovraAccount> account,
                                               std::shared_ptr<MainQueue> queue)
    : account_(std::move(account)), queue_(std::move(queue)), changes_(queue_) {}

void VoiceMoreSettingsModel::start() {
    if (!account_->defaults()) return;
    // The candidates follow the stored record: a language chosen on the list, or synced in.
    const std::string key = account_->preferences().key();
    // The watch holds a weak pointer, so a posted notice that arrives after the page has gone
    // finds nothing to lock and does nothing.
    std::weak_ptr<VoiceMoreSettingsModel> weak = weak_from_this();
    watch_ = account_->defaults()->observe([weak, key, queue = queue_](const std::string& changed) {
        if (changed != key) return;
        // Told on the writer's thread.
        queue->post([weak] {
            if (auto page = weak.lock()) page->changes_.note();
        });
    });
}

Subscription VoiceMoreSettingsModel::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

std::vector<std::string> VoiceMoreSettingsModel::offlineLanguages() const {
    return OfflineInputSettings::languages(account_->preferences().load());
}

void VoiceMoreSettingsModel::appear() {
    keepAudio_ = account_->history().audio()->isEnabled();
    changes_.note();
}

// On failure keepAudio_ stays as it was, and the note makes the view put its switch back beside
// the message. On success an earlier message is cleared.
void VoiceMoreSettingsModel::setKeepAudio(bool on) {
    DictationAudioArchive& archive = *account_->history().audio();
    try {
        archive.setEnabled(on);
    } catch (...) {
        audioError_ = userMessage(std::current_exception());
        changes_.note();
        return;
    }
    keepAudio_ = archive.isEnabled();
    audioError_.reset();
    changes_.note();
}

void VoiceMoreSettingsModel::askDelete() {
    deleteAudio_ = true;
    changes_.note();
}

// Ends through dismissDelete(), so the question's flag is cleared and observers are told in one
// place for both answers.
void VoiceMoreSettingsModel::confirmDelete() {
    account_->history().audio()->deleteAll();
    dismissDelete();
}

void VoiceMoreSettingsModel::dismissDelete() {
    deleteAudio_ = false;
    changes_.note();
}

}  // namespace dovra
