/*
 * Holds the state behind the kept-audio switch and its deletion question, and tells observers when
 * it or the stored preferences change. Each action updates the fields first and then calls
 * changes_.note(), so observers read finished values. create() must be used to build it, as
 * start() sets up the watch on the stored record.
 */
#include "settings/VoiceMoreSettings.hpp"

#include "auth/DovraAccount.hpp"
#include "desktop/UserMessage.hpp"
#include "foundation/MainQueue.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PreferencesStore.hpp"

namespace dovra {

std::shared_ptr<VoiceMoreSettings> VoiceMoreSettings::create(std::shared_ptr<DovraAccount> account,
                                                             std::shared_ptr<MainQueue> queue) {
    std::shared_ptr<VoiceMoreSettings> page(
        new VoiceMoreSettings(std::move(account), std::move(queue)));
    // start() has to wait until a shared_ptr owns the object, because weak_from_this() would give
    // an empty pointer in the constructor.
    page->start();
    return page;
}

VoiceMoreSettings::VoiceMoreSettings(std::shared_ptr<DovraAccount> account,
                                     std::shared_ptr<MainQueue> queue)
    : account_(std::move(account)), queue_(std::move(queue)), changes_(queue_) {}

void VoiceMoreSettings::start() {
    if (!account_->defaults()) return;
    // The candidates follow the stored record: a language chosen on the list, or synced in.
    const std::string key = account_->preferences().key();
    std::weak_ptr<VoiceMoreSettings> weak = weak_from_this();
    watch_ = account_->defaults()->observe([weak, key, queue = queue_](const std::string& changed) {
        // Other keys are dropped at once on the writer's thread; only a change of the preferences
        // record is posted to the queue.
        if (changed != key) return;
        // Told on the writer's thread.
        queue->post([weak] {
            if (auto page = weak.lock()) page->changes_.note();
        });
    });
}

Subscription VoiceMoreSettings::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

std::vector<std::string> VoiceMoreSettings::offlineLanguages() const {
    return OfflineInputSettings::languages(account_->preferences().load());
}

// Until this first runs, keepAudio_ is only its initial value and says nothing about the archive.
void VoiceMoreSettings::appear() {
    keepAudio_ = account_->history().audio()->isEnabled();
    changes_.note();
}

void VoiceMoreSettings::setKeepAudio(bool on) {
    DictationAudioArchive& archive = *account_->history().audio();
    try {
        archive.setEnabled(on);
    } catch (...) {
        audioError_ = userMessage(std::current_exception());
        changes_.note();
        return;
    }
    // Reads the flag back instead of trusting the argument, so the page shows what the archive
    // really holds.
    keepAudio_ = archive.isEnabled();
    audioError_.reset();
    changes_.note();
}

void VoiceMoreSettings::askDelete() {
    deleteAudio_ = true;
    changes_.note();
}

void VoiceMoreSettings::confirmDelete() {
    account_->history().audio()->deleteAll();
    dismissDelete();
}

void VoiceMoreSettings::dismissDelete() {
    deleteAudio_ = false;
    changes_.note();
}

}  // namespace dovra
