#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "stores/VoicePreferences.hpp"

namespace dovra {

class UserDefaults;

// One account's VoicePreferences, kept in the user defaults as JSON data under
// "voicePreferences.<suffix>" (the account passes its folder name). Every read goes to the
// defaults, so a value another component saved is seen by the next read.
class PreferencesStore {
public:
    using ChangeCallback = std::function<void()>;
    using ValueChangeCallback =
        std::function<void(const VoicePreferences& old, const VoicePreferences& current)>;

    static constexpr std::string_view keyPrefix = "voicePreferences.";

    // Touches nothing; both callbacks start absent.
    PreferencesStore(std::string suffix, std::shared_ptr<UserDefaults> defaults);
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    const std::string& key() const { return key_; }

    // The stored record, or the default record when nothing is stored, the value is not data
    // or does not decode. Writes nothing back; never throws.
    VoicePreferences preferences() const;
    VoicePreferences load() const { return preferences(); }

    // Stores the record, then calls onChange and onValueChange(old, new), also when nothing
    // changed. Once the account is closed or erased, throws APIError "account_changed" and
    // writes nothing.
    void save(const VoicePreferences& record);
    void setPreferences(const VoicePreferences& record) { save(record); }

    // Reads, lets `change` edit the copy, saves it; the copy is saved also when `change`
    // throws (its exception is then rethrown).
    void update(const std::function<void(VoicePreferences&)>& change);

    // Removes the record from the defaults, without callbacks.
    void reset();

    // Set by the account's erasure: from then on every save refuses. Waits for a save under
    // way, as close() does.
    void markErased();
    bool isErased() const { return erased_.load(); }
    // Set by the account's close: saves refuse as after erasure, so a store held past its
    // account cannot write over the record a later account of the same user keeps under the
    // same key. Reading still works. A save that passed its check before finishes first:
    // nothing is written once close() has returned.
    void close();

    // Tests only: runs inside save, after its check and before its write, under the lock
    // close() takes.
    void setBeforeWriteHookForTesting(std::function<void()> hook);

    ChangeCallback onChange() const;
    void setOnChange(ChangeCallback callback);
    ValueChangeCallback onValueChange() const;
    void setOnValueChange(ValueChangeCallback callback);

private:
    void throwIfClosed() const;

    const std::string key_;
    const std::shared_ptr<UserDefaults> defaults_;
    // Held from a save's closed check through its write, and by close, markErased and reset;
    // never while calling the callbacks. The defaults' own observers run under it.
    std::mutex writeMutex_;
    std::function<void()> beforeWriteHook_;
    std::atomic<bool> erased_{false};
    std::atomic<bool> closed_{false};
    // Guards only the callbacks; never held while calling them or the defaults.
    mutable std::mutex callbackMutex_;
    ChangeCallback onChange_;
    ValueChangeCallback onValueChange_;
};

}  // namespace dovra
