#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "foundation/Subscription.hpp"
#include "settings/PreferencesBinding.hpp"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace dovra {

class LanguageSettings;
class MainQueue;

// The recognition language list: its title with the info button, the note for more than one
// language, the count, a search field, and one row per language the search finds, checked
// when chosen. A tap toggles the language through the bound record; a fourth shows the limit
// alert. Rows are made once and only shown or hidden as the search changes. Main thread only.
class LanguageSettingsView final : public QWidget {
public:
    LanguageSettingsView(PreferencesBinding preferences, std::shared_ptr<MainQueue> queue,
                         QWidget* parent = nullptr);
    ~LanguageSettingsView() override;

    LanguageSettings& list() const { return *list_; }
    // The row of a code; null for a code the catalog does not list.
    QPushButton* row(const std::string& code) const;
    QLineEdit* search() const { return search_; }
    // The limit alert while it shows.
    QMessageBox* limitAlert() const;

private:
    void refresh();

    std::unique_ptr<LanguageSettings> list_;
    Subscription changes_;
    QLabel* note_ = nullptr;
    QLabel* count_ = nullptr;
    QLineEdit* search_ = nullptr;
    std::map<std::string, QPushButton*> rows_;
    std::string shownQuery_;
    bool filtered_ = false;
    QPointer<QMessageBox> alert_;
};

}  // namespace dovra
