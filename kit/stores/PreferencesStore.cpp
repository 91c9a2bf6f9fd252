/*
 * Stores one account's voice preferences as JSON bytes under a single key of the shared defaults.
 * A save checks the closed and erased flags, reads the old record and writes the new one while
 * holding writeMutex_, then calls the observers after releasing it. Closing, erasing and resetting
 * take the same mutex, so they cannot fall between a save's check and its write. Reading takes no
 * lock here, which lets a save read the old record while it holds the mutex.
 */
#include "stores/PreferencesStore.hpp"

#include "foundation/Log.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/APIError.hpp"

#include <nlohmann/json.hpp>

namespace dovra {

// The suffix "u1" gives the key "voicePreferences.u1". The defaults must not be null: reads and
// writes dereference the pointer unchecked.
PreferencesStore::PreferencesStore(std::string suffix, std::shared_ptr<UserDefaults> defaults)
    : key_(std::string(keyPrefix) + suffix), defaults_(std::move(defaults)) {}

VoicePreferences PreferencesStore::preferences() const {
    const std::optional<Bytes> data = defaults_->dataValue(key_);
    if (data) {
        try {
            const std::string text(data->begin(), data->end());
            return VoicePreferences::fromJson(parseJson(text));
        } catch (const JsonError&) {
            // An unreadable record reads as the defaults and stays until the next save.
            log::info("voice preferences: the stored record is unreadable: {}",
                      log::currentFailure());
        }
    }
    return VoicePreferences{};
}

void PreferencesStore::save(const VoicePreferences& record) {
    VoicePreferences old;
    {
        // The check and the write under the lock close() and markErased() take: a save that
        // passed the check finishes before they return, and none starts after.
        std::lock_guard guard(writeMutex_);
        throwIfClosed();
        // Read under the lock, so no other save through this store can come between the old value
        // reported and the write that replaces it.
        old = preferences();
        std::optional<Bytes> data;
        try {
            const std::string text = dumpSorted(record.toJson());
            data = Bytes(text.begin(), text.end());
        } catch (const JsonError&) {
            // A record that cannot be encoded is not stored; observers are still told.
            log::warn("voice preferences: the record cannot be encoded: {}", log::currentFailure());
        }
        // Runs even when encoding failed. The hook must not call close(), markErased() or reset(),
        // which would lock writeMutex_ again on the same thread.
        if (beforeWriteHook_) beforeWriteHook_();
        if (data) defaults_->set(key_, std::move(*data));
    }
    // The getter returns a copy, so the callback runs with neither mutex held and may itself save
    // or replace the callbacks.
    if (const auto callback = onChange()) {
        callback();
    }
    if (const auto callback = onValueChange()) {
        callback(old, record);
    }
}

void PreferencesStore::update(const std::function<void(VoicePreferences&)>& change) {
    VoicePreferences record = preferences();
    try {
        change(record);
    } catch (...) {
        try {
            save(record);
        } catch (...) {
            // The caller's error is the one to report.
            log::warn("voice preferences: saving after a failed change failed: {}",
                      log::currentFailure());
        }
        // The inner handler has ended by now, so this rethrows the exception from `change`, not
        // one from the save.
        throw;
    }
    save(record);
}

void PreferencesStore::reset() {
    std::lock_guard guard(writeMutex_);
    // There is no closed check here: a record can still be removed after close() or markErased().
    defaults_->remove(key_);
}

void PreferencesStore::markErased() {
    std::lock_guard guard(writeMutex_);
    erased_.store(true);
}

void PreferencesStore::close() {
    std::lock_guard guard(writeMutex_);
    closed_.store(true);
}

void PreferencesStore::setBeforeWriteHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(writeMutex_);
    beforeWriteHook_ = std::move(hook);
}

void PreferencesStore::throwIfClosed() const {
    if (isErased() || closed_.load()) {
        throw APIError::accountChanged();
    }
}

PreferencesStore::ChangeCallback PreferencesStore::onChange() const {
    std::lock_guard lock(callbackMutex_);
    return onChange_;
}

void PreferencesStore::setOnChange(ChangeCallback callback) {
    std::lock_guard lock(callbackMutex_);
    onChange_ = std::move(callback);
}

PreferencesStore::ValueChangeCallback PreferencesStore::onValueChange() const {
    std::lock_guard lock(callbackMutex_);
    return onValueChange_;
}

void PreferencesStore::setOnValueChange(ValueChangeCallback callback) {
    std::lock_guard lock(callbackMutex_);
    onValueChange_ = std::move(callback);
}

}  // namespace dovra
