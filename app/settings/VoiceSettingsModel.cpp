/*
 * Holds the voice preferences being edited and keeps them equal to the account's stored record in
 * both directions. Edits go through setPreferences(), which stores them and tells observers;
 * outside changes come in through the watch and are loaded on the queue. An equality test on each
 * path stops a saved value from coming back as a new change. The appearance is not held here but
 * read from the defaults at each call.
 */
#include "settings/VoiceSettingsModel.hpp"

#include "auth/DovraAccount.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "platform/APIError.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/LanguageDisplayName.hpp"
#include "stores/PreferencesStore.hpp"

#include <cassert>
#include <map>
#include <mutex>
#include <utility>

namespace dovra {

std::shared_ptr<VoiceSettingsModel> VoiceSettingsModel::create(
    std::shared_ptr<DovraAccount> account, std::shared_ptr<UserDefaults> defaults,
    std::shared_ptr<MainQueue> queue) {
    std::shared_ptr<VoiceSettingsModel> form(
        new VoiceSettingsModel(std::move(account), std::move(defaults), std::move(queue)));
    // The watch needs weak_from_this(), so it is started only after the shared_ptr owns the form.
    form->start();
    return form;
}

VoiceSettingsModel::VoiceSettingsModel(std::shared_ptr<DovraAccount> account,
                                       std::shared_ptr<UserDefaults> defaults,
                                       std::shared_ptr<MainQueue> queue)
    : account_(std::move(account)),
      defaults_(std::move(defaults)),
      queue_(std::move(queue)),
      changes_(queue_) {}

void VoiceSettingsModel::start() {
    // The preferences store's own change slot belongs to the sync engine, so the form listens
    // to the defaults themselves: for its record's key and for the appearance.
    const std::string preferencesKey = account_->preferences().key();
    std::weak_ptr<VoiceSettingsModel> weak = weak_from_this();
    auto watch = [weak, queue = queue_, preferencesKey](const std::string& key) {
        // Runs for every changed key, so unrelated ones are dropped before anything is posted.
        // Only a flag saying which of the two keys it was travels to the queue, and the value
        // itself is read there.
        if (key != preferencesKey && key != kAppearanceStorageKey) return;
        queue->post([weak, appearance = key == kAppearanceStorageKey] {
            if (auto form = weak.lock()) form->storedKeyChanged(appearance);
        });
    };
    // One watch on the program's defaults, which in the program also hold the account's record.
    watch_ = defaults_->observe(watch);
    // A second watch is added only when the account uses a different defaults object. Watching the
    // same object twice would handle each change twice.
    if (account_->defaults() && account_->defaults() != defaults_) {
        accountWatch_ = account_->defaults()->observe(watch);
    }
}

Subscription VoiceSettingsModel::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

// Loads the record once; later shows keep the held copy, which storedKeyChanged() has kept up to
// date in the meantime.
void VoiceSettingsModel::appear() {
    if (loaded_) return;
    preferences_ = account_->preferences().load();
    loaded_ = true;
    changes_.note();
}

void VoiceSettingsModel::storedKeyChanged(bool appearance) {
    if (appearance) {
        changes_.note();
        return;
    }
    // Before the first show nothing is held to compare; the load reads the newest record. Our
    // own saves come back here equal and change nothing.
    if (!loaded_) return;
    VoicePreferences stored = account_->preferences().load();
    if (stored == preferences_) return;
    preferences_ = std::move(stored);
    changes_.note();
}

// An equal value is neither saved nor reported. Before the first load the held record is only a
// starting value, so it is not written, as that would overwrite the stored one.
void VoiceSettingsModel::setPreferences(const VoicePreferences& preferences) {
    if (preferences == preferences_) return;
    preferences_ = preferences;
    if (loaded_) save();
    changes_.note();
}

// Only an APIError is caught. The edited values stay in memory after it, and any other exception
// goes on to the caller.
void VoiceSettingsModel::save() {
    try {
        account_->preferences().save(preferences_);
    } catch (const APIError& error) {
        // The account has gone (signed out or erased): its record is no longer ours to write.
        log::info("settings: the voice preferences were not saved ({})", error.code);
    }
}

void VoiceSettingsModel::chooseTranslation(const std::string& code) {
    // Works on a copy, because setPreferences() compares with the held record: changed in place,
    // the two would be equal and nothing would be saved.
    VoicePreferences changed = preferences_;
    changed.setTranslationTarget(code);
    setPreferences(changed);
}

// Gives other screens access to the preferences without keeping the form alive. Once it has gone,
// get returns default preferences, set does nothing and observe returns an empty subscription.
PreferencesBinding VoiceSettingsModel::binding() {
    std::weak_ptr<VoiceSettingsModel> weak = weak_from_this();
    PreferencesBinding binding;
    binding.get = [weak] {
        auto form = weak.lock();
        return form ? form->preferences() : VoicePreferences{};
    };
    binding.set = [weak](const VoicePreferences& preferences) {
        if (auto form = weak.lock()) form->setPreferences(preferences);
    };
    binding.observe = [weak](std::function<void()> onChange) {
        auto form = weak.lock();
        return form ? form->observeChanges(std::move(onChange)) : Subscription();
    };
    return binding;
}

AppearancePreference VoiceSettingsModel::appearance() const {
    return appearancePreferenceFrom(defaults_->stringValue(kAppearanceStorageKey));
}

void VoiceSettingsModel::chooseAppearance(AppearancePreference choice) {
    saveAppearancePreference(*defaults_, choice);
    changes_.note();
}

std::string VoiceSettingsModel::languagesValue() const {
    // The names are written in the first preferred localization, or in English when the list is
    // empty.
    const std::vector<std::string>& texts = l10n::preferredLanguages();
    return languagesValue(preferences_.languages,
                          texts.empty() ? std::string("en") : texts.front());
}

std::string VoiceSettingsModel::languagesValue(const std::vector<std::string>& languages,
                                               const std::string& locale) {
    // Named once per language and locale: the row is drawn again at every change.
    static std::mutex lock;
    // The cache lives as long as the program and is shared by all callers, so each access is made
    // under the lock. The locale is part of the key because one code has a different name in each
    // display language.
    static std::map<std::pair<std::string, std::string>, std::string> named;
    std::string joined;
    // The codes are normalized before they are named, so the text follows the catalogue's form of
    // the list. Two codes give two names with a comma and a space between them, and an empty
    // result gives an empty string.
    for (const std::string& code : LanguageCatalog::normalize(languages)) {
        if (!joined.empty()) joined += ", ";
        std::lock_guard guard(lock);
        auto found = named.find({code, locale});
        if (found == named.end()) {
            found = named.emplace(std::make_pair(code, locale), languageDisplayName(code, locale))
                        .first;
        }
        joined += found->second;
    }
    return joined;
}

// Trailing slashes are removed first, so a site given with or without them ends in a single slash
// before the path.
std::string VoiceSettingsModel::helpCenterURL(const std::string& localization,
                                              const std::string& helpSite) {
    std::string site = helpSite;
    while (!site.empty() && site.back() == '/') site.pop_back();
    // A search limited to position 0 is a prefix test: "ja" and "ja-JP" lead to /help/mac, while
    // "en" or an empty localization leads to /en/help/mac.
    const bool japanese = localization.rfind("ja", 0) == 0;
    return site + (japanese ? "/help/mac" : "/en/help/mac");
}

}  // namespace dovra
