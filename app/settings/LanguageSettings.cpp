/*
 * Keeps the search text and the limit notice of a language list, and edits the `languages` of a
 * preferences record reached through a binding. The record is read afresh at each call, so no copy
 * of the choice can go stale here. Query, notice and record changes meet in changes_, which passes
 * them to the observers.
 */
#include "settings/LanguageSettings.hpp"

#include "stores/LanguageCatalog.hpp"

#include <algorithm>

namespace dovra {

LanguageSettings::LanguageSettings(PreferencesBinding preferences, std::string locale,
                                   std::shared_ptr<MainQueue> queue)
    : preferences_(std::move(preferences)), locale_(std::move(locale)), changes_(std::move(queue)) {
    // A binding may come without observe; record changes then send no notice from here.
    if (preferences_.observe) bound_ = preferences_.observe([this] { changes_.note(); });
}

Subscription LanguageSettings::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

void LanguageSettings::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    changes_.note();
}

void LanguageSettings::dismissLimitNotice() {
    if (!limitNotice_) return;
    limitNotice_ = false;
    changes_.note();
}

std::vector<std::string> LanguageSettings::selected() const {
    return LanguageCatalog::normalize(preferences_.get().languages);
}

bool LanguageSettings::isSelected(const std::string& code) const {
    const std::vector<std::string> chosen = selected();
    return std::find(chosen.begin(), chosen.end(), code) != chosen.end();
}

// Counts the entries as stored, before normalize, so it can differ from the size of selected().
bool LanguageSettings::showsMultiNote() const { return preferences_.get().languages.size() >= 2; }

std::vector<std::string> LanguageSettings::rows() const {
    return LanguageCatalog::search(query_, locale_);
}

std::string LanguageSettings::rowText(const std::string& code) const {
    return LanguageCatalog::displayName(code, locale_);
}

// Works on the normalized list and writes that back, so a stored change also drops whatever
// normalize left out. At kLimit the record stays untouched and only the notice is raised.
void LanguageSettings::toggle(const std::string& code) {
    VoicePreferences record = preferences_.get();
    std::vector<std::string> current = LanguageCatalog::normalize(record.languages);
    const auto found = std::find(current.begin(), current.end(), code);
    if (found != current.end()) {
        // The last language stays, without a word.
        if (current.size() == 1) return;
        current.erase(found);
    } else if (current.size() < kLimit) {
        current.push_back(code);
    } else {
        limitNotice_ = true;
        changes_.note();
        return;
    }
    record.languages = std::move(current);
    preferences_.set(record);
}

}  // namespace dovra
