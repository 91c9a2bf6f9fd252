/*
 * Stores the settings of on-device input in the user defaults: the switch, the chosen language and
 * a ready mark for each language. Candidate lists are normalized by the catalogue before use, so a
 * choice is compared with the same form of the list when it is read and when it is set.
 */
#include "recognition/OfflineInputSettings.hpp"

#include <algorithm>

#include "foundation/UserDefaults.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/VoicePreferences.hpp"

namespace dovra {

OfflineInputSettings::OfflineInputSettings(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

bool OfflineInputSettings::enabled() const {
    return defaults_->boolValue(enabledKey).value_or(false);
}

void OfflineInputSettings::setEnabled(bool enabled) { defaults_->set(enabledKey, enabled); }

std::vector<std::string> OfflineInputSettings::languages(const VoicePreferences& preferences) {
    std::vector<std::string> candidates = LanguageCatalog::normalize(preferences.languages);
    if (candidates.empty()) return VoicePreferences::fallbackLanguages();
    return candidates;
}

// Reading can also write. A stored choice missing from the candidates is replaced by the first
// one: with "fr" stored and a normalized list of "de", "en", it saves and returns "de". An empty
// list returns before the write, so the stored choice survives.
std::optional<std::string> OfflineInputSettings::language(
    const std::vector<std::string>& candidates) const {
    const std::vector<std::string> list = LanguageCatalog::normalize(candidates);
    const std::optional<std::string> stored = defaults_->stringValue(languageKey);
    if (stored && std::find(list.begin(), list.end(), *stored) != list.end()) return stored;
    if (list.empty()) return std::nullopt;
    defaults_->set(languageKey, list.front());
    return list.front();
}

bool OfflineInputSettings::setLanguage(const std::string& language,
                                       const std::vector<std::string>& candidates) {
    const std::vector<std::string> list = LanguageCatalog::normalize(candidates);
    // A refused language leaves the stored choice untouched.
    if (std::find(list.begin(), list.end(), language) == list.end()) return false;
    defaults_->set(languageKey, language);
    return true;
}

bool OfflineInputSettings::hasLanguageChoice(const std::vector<std::string>& candidates) {
    // Counted after normalizing, so entries that it drops do not make a choice.
    return LanguageCatalog::normalize(candidates).size() > 1;
}

bool OfflineInputSettings::isMarkedReady(const std::string& language) const {
    // A mark stored for a language outside the catalogue is ignored.
    return LanguageCatalog::isSupported(language) &&
           defaults_->boolValue(readyKey(language)).value_or(false);
}

std::string OfflineInputSettings::readyKey(const std::string& language) {
    return std::string(readyKeyPrefix) + language;
}

}  // namespace dovra
