#pragma once

#include <QModelIndex>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

#include "foundation/Subscription.hpp"
#include "settings/PreferencesBinding.hpp"

class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;

namespace dovra {

class LanguageSettingsModel;
class MainQueue;

// The recognition language list: its title with the info button, the note for more than one
// language, the count, a search field, and one row per language the search finds, checked
// when chosen. A tap toggles the language through the bound record; a fourth shows the limit
// alert. The rows are one list view over the search's languages, painted rather than made of
// widgets, each still one accessible item named by its text and checked (and selected) when
// chosen. Main thread only.
class LanguageSettingsView final : public QWidget {
public:
    LanguageSettingsView(PreferencesBinding preferences, std::shared_ptr<MainQueue> queue,
                         QWidget* parent = nullptr);
    ~LanguageSettingsView() override;

    LanguageSettingsModel& list() const { return *list_; }
    // The list of rows.
    QListView* rowList() const { return rows_; }
    // The shown row of a code; invalid while the search hides it or for a code the catalog
    // does not list. Its Qt::CheckStateRole says whether it shows chosen.
    QModelIndex row(const std::string& code) const;
    QLineEdit* search() const { return search_; }
    // The limit alert while it shows.
    QMessageBox* limitAlert() const;

private:
    class Rows;

    void refresh();

    std::unique_ptr<LanguageSettingsModel> list_;
    Subscription changes_;
    QLabel* note_ = nullptr;
    QLabel* count_ = nullptr;
    QLineEdit* search_ = nullptr;
    Rows* model_ = nullptr;
    QListView* rows_ = nullptr;
    std::string shownQuery_;
    bool filtered_ = false;
    // The count the header shows; none yet.
    std::size_t shownCount_ = static_cast<std::size_t>(-1);
    QPointer<QMessageBox> alert_;
};

}  // namespace dovra
