#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CoalescedChanges.hpp"
#include "foundation/UserDefaults.hpp"
#include "settings/PreferencesBinding.hpp"
#include "stores/AppearancePreference.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra {

class DovraAccount;
class MainQueue;

// The voice settings of the signed-in account, as the form edits them: the record is read from
// the account's preferences store when the form is first shown and written back, whole, after
// every change made here or through a page that holds the binding. A record that other parts
// store meanwhile (the menu's translation target, the other window's form, a sync pull) is
// taken up, so the next edit saves on top of it rather than writing a stale copy back. The
// appearance is the program's, kept in its user defaults.
//
// Main thread only; own it by shared_ptr (create).
class VoiceSettingsModel : public std::enable_shared_from_this<VoiceSettingsModel> {
public:
    static std::shared_ptr<VoiceSettingsModel> create(std::shared_ptr<DovraAccount> account,
                                                      std::shared_ptr<UserDefaults> defaults,
                                                      std::shared_ptr<MainQueue> queue);
    VoiceSettingsModel(const VoiceSettingsModel&) = delete;
    VoiceSettingsModel& operator=(const VoiceSettingsModel&) = delete;

    // One notice per main-queue turn in which the record, `loaded` or the appearance changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange) const;

    const std::shared_ptr<DovraAccount>& account() const { return account_; }
    // The defaults until the first appear().
    const VoicePreferences& preferences() const { return preferences_; }
    bool loaded() const { return loaded_; }

    // The form is shown: the first time, reads the stored record; later times read nothing,
    // so coming back from a page keeps what is being edited.
    void appear();
    // Takes the record; once loaded, a record that differs from the one held is saved.
    void setPreferences(const VoicePreferences& preferences);
    // The translation target and its place at the head of the recents, in one change; the
    // empty code stores none and keeps the recents.
    void chooseTranslation(const std::string& code);
    // What the pages that edit the record hold.
    PreferencesBinding binding();

    // The stored choice; any other stored text shows as system.
    AppearancePreference appearance() const;
    // Stores the raw value; the appearance controller applies it.
    void chooseAppearance(AppearancePreference choice);

    // The languages row's value: the names of the supported stored languages (at most three),
    // joined with ", "; empty when none is supported.
    std::string languagesValue() const;
    static std::string languagesValue(const std::vector<std::string>& languages,
                                      const std::string& locale);

    // The help page for a program running in `localization`: "/help/mac" on the help site for
    // a Japanese one, "/en/help/mac" for any other (none included).
    static std::string helpCenterURL(const std::string& localization, const std::string& helpSite);

private:
    VoiceSettingsModel(std::shared_ptr<DovraAccount> account,
                       std::shared_ptr<UserDefaults> defaults, std::shared_ptr<MainQueue> queue);
    void start();
    void storedKeyChanged(bool appearance);
    void save();

    const std::shared_ptr<DovraAccount> account_;
    const std::shared_ptr<UserDefaults> defaults_;
    const std::shared_ptr<MainQueue> queue_;
    CoalescedChanges changes_;
    VoicePreferences preferences_;
    bool loaded_ = false;
    DefaultsObservation watch_;
    DefaultsObservation accountWatch_;
};

}  // namespace dovra
