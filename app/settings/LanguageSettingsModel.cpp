/*
 * Answers a language list's search and names from a table shared by all models of one locale, and
 * edits the chosen languages through the preferences binding. Positions tie it together: the name
 * at index i belongs to the code at index i of LanguageCatalog::supported(), so search hits turn
 * straight into codes. The choice itself is not cached but read from the binding at each call.
 * Changes to query, notice or record end in changes_.note().
 */
#include "settings/LanguageSettingsModel.hpp"

#include "foundation/Text.hpp"
#include "stores/LanguageCatalog.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace dovra {

// The catalog's names in one language, named and folded once: the list searches them at every
// key, and asking ICU for 83 names each time would cost more than drawing the rows.
struct LanguageSettingsModel::Names {
    std::vector<std::string> texts;
    // Declared after texts because it is built from them, and members are initialized in
    // declaration order.
    CaselessIndex folded;

    explicit Names(const std::string& locale) : texts(named(locale)), folded(texts, locale) {}

    static std::vector<std::string> named(const std::string& locale) {
        std::vector<std::string> texts;
        texts.reserve(LanguageCatalog::supported().size());
        for (const std::string& code : LanguageCatalog::supported()) {
            texts.push_back(LanguageCatalog::displayName(code, locale));
        }
        return texts;
    }

    static std::shared_ptr<const Names> in(const std::string& locale) {
        static std::mutex lock;
        static std::map<std::string, std::shared_ptr<const Names>> made;
        // Held while the names are made too, so two callers asking for a new locale at once build
        // it a single time. Entries are never removed from the map.
        std::lock_guard guard(lock);
        auto found = made.find(locale);
        if (found == made.end()) {
            found = made.emplace(locale, std::make_shared<const Names>(locale)).first;
        }
        return found->second;
    }
};

LanguageSettingsModel::LanguageSettingsModel(PreferencesBinding preferences, std::string locale,
                                             std::shared_ptr<MainQueue> queue)
    : preferences_(std::move(preferences)),
      locale_(std::move(locale)),
      names_(Names::in(locale_)),
      changes_(std::move(queue)) {
    // bound_ is the last member declared and so the first destroyed, before the changes_ its
    // callback uses.
    if (preferences_.observe) bound_ = preferences_.observe([this] { changes_.note(); });
}

Subscription LanguageSettingsModel::observeChanges(std::function<void()> onChange) const {
    return changes_.observe(std::move(onChange));
}

void LanguageSettingsModel::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    changes_.note();
}

void LanguageSettingsModel::dismissLimitNotice() {
    if (!limitNotice_) return;
    limitNotice_ = false;
    changes_.note();
}

std::vector<std::string> LanguageSettingsModel::selected() const {
    return LanguageCatalog::normalize(preferences_.get().languages);
}

bool LanguageSettingsModel::isSelected(const std::string& code) const {
    const std::vector<std::string> chosen = selected();
    return std::find(chosen.begin(), chosen.end(), code) != chosen.end();
}

bool LanguageSettingsModel::showsMultiNote() const {
    // Counts the raw stored entries, so it can be true while selected() holds fewer than two.
    return preferences_.get().languages.size() >= 2;
}

std::vector<std::string> LanguageSettingsModel::rows() const {
    // As LanguageCatalog::search answers, over the names folded once.
    const std::string trimmed = trimWhitespacesAndNewlines(query_);
    const std::vector<std::string>& codes = LanguageCatalog::supported();
    // A query of blanks only counts as no search and gives the whole catalog.
    if (trimmed.empty()) return codes;
    std::vector<std::string> found;
    for (std::size_t at : names_->folded.containing(trimmed)) found.push_back(codes[at]);
    return found;
}

std::string LanguageSettingsModel::rowText(const std::string& code) const {
    const std::vector<std::string>& codes = LanguageCatalog::supported();
    const auto at = std::find(codes.begin(), codes.end(), code);
    // A code outside the catalog has no position in the table, so its name is asked for directly.
    if (at == codes.end()) return LanguageCatalog::displayName(code, locale_);
    return names_->texts[static_cast<std::size_t>(at - codes.begin())];
}

// With {en, fr} stored, toggling fr writes {en}, and toggling en after that changes nothing. With
// three chosen, 3 < kLimit fails, so a fourth raises the notice and returns before the record is
// written.
void LanguageSettingsModel::toggle(const std::string& code) {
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
