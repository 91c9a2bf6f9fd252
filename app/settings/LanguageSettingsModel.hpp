#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CoalescedChanges.hpp"
#include "settings/PreferencesBinding.hpp"

namespace dovra {

class MainQueue;

// The recognition language list behind its page: the search text, the limit notice and the
// toggle of one language. Reads and writes only the bound record's `languages`; keeping and
// storing the record is the opener's business. Main thread only.
class LanguageSettingsModel {
public:
    static constexpr std::size_t kLimit = 3;

    // `locale`: the language the rows are named and searched in.
    LanguageSettingsModel(PreferencesBinding preferences, std::string locale,
                          std::shared_ptr<MainQueue> queue);
    LanguageSettingsModel(const LanguageSettingsModel&) = delete;
    LanguageSettingsModel& operator=(const LanguageSettingsModel&) = delete;

    // One notice per main-queue turn in which the query, the notice or the bound record changed.
    [[nodiscard]] Subscription observeChanges(std::function<void()> onChange) const;

    const std::string& locale() const { return locale_; }
    const std::string& query() const { return query_; }
    void setQuery(std::string query);
    bool limitNotice() const { return limitNotice_; }
    // The alert was dismissed.
    void dismissLimitNotice();

    // The chosen languages: the stored ones the catalog supports, each once, at most three.
    std::vector<std::string> selected() const;
    bool isSelected(const std::string& code) const;
    // The stored list holds two entries or more, counted as stored.
    bool showsMultiNote() const;
    // The rows for the query, in the catalog's order.
    std::vector<std::string> rows() const;
    // A row's text: the language's name, " · " and the code.
    std::string rowText(const std::string& code) const;

    // Removes a chosen language (never the last one) or adds one at the end (at most three;
    // a fourth shows the limit notice and changes nothing).
    void toggle(const std::string& code);

private:
    struct Names;

    PreferencesBinding preferences_;
    std::string locale_;
    std::shared_ptr<const Names> names_;
    CoalescedChanges changes_;
    std::string query_;
    bool limitNotice_ = false;
    Subscription bound_;
};

}  // namespace dovra
