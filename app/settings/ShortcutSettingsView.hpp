#pragma once

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <memory>

#include "foundation/Subscription.hpp"
#include "shortcuts/HoldKeyChoice.hpp"
#include "shortcuts/LastResultShortcutChoice.hpp"
#include "shortcuts/ToggleShortcutChoice.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace dovra {

class AppModel;

// The keyboard and start-up settings: the three shortcut pickers (locked while a dictation or
// polish runs), a failed hot-key registration with its retry, the accessibility prompt, start
// at login with its note, and the update check. Everything shown follows the app model; the
// only state of its own is whether the shortcut help sheet is open. Every time it is shown it
// reads the start-at-login state again. Main thread only.
class ShortcutSettingsView final : public QWidget {
public:
    static constexpr int kOuterInset = 12;
    static constexpr int kInset = 14;
    static constexpr int kSpacing = 10;
    static constexpr int kCornerRadius = 16;
    static constexpr int kHelpWidth = 420;
    static constexpr int kHelpInset = 24;
    static constexpr int kHelpSpacing = 16;

    explicit ShortcutSettingsView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    ~ShortcutSettingsView() override;

    // What the pickers do with the user's pick: nothing while the model is busy (the picker
    // goes back to the model's choice), else the model's choice is set, stored and applied.
    void pickHold(HoldKeyChoice choice);
    void pickToggle(ToggleShortcutChoice choice);
    void pickLastResult(LastResultShortcutChoice choice);

    // Whether the shortcut help sheet is open, and the sheet while it is.
    // The sheet is deleted later than it closes.
    bool helpShown() const { return helpSheet_ && helpSheet_->isVisible(); }
    QDialog* helpSheet() const { return helpSheet_.data(); }
    void openHelp();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    std::shared_ptr<AppModel> model_;
    Subscription changes_;
    QPointer<QDialog> helpSheet_;

    QToolButton* info_ = nullptr;
    QComboBox* hold_ = nullptr;
    QLabel* fnNote_ = nullptr;
    QComboBox* toggle_ = nullptr;
    QComboBox* last_ = nullptr;
    QLabel* shortcutError_ = nullptr;
    QPushButton* retry_ = nullptr;
    QPushButton* allowAccessibility_ = nullptr;
    QCheckBox* launchAtLogin_ = nullptr;
    QLabel* launchNote_ = nullptr;
    QProgressBar* checking_ = nullptr;
    QPushButton* check_ = nullptr;
    QLabel* updateStatus_ = nullptr;
    QPushButton* download_ = nullptr;
};

}  // namespace dovra
