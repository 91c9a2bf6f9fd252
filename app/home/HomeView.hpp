#pragma once

#include <QScrollArea>

#include <cstdint>
#include <memory>
#include <optional>

#include "foundation/Subscription.hpp"
#include "ui/ScreenContext.hpp"
#include "ui/SectionScreens.hpp"

class QLabel;
class QPushButton;

namespace dovra {

class DovraAccount;
class AppModel;
struct TimeSavedView;

// The main window's home screen: the greeting, a card that sums up the dictation shortcuts,
// the accessibility prompt while it is not granted, a failed shortcut registration, and links
// that push the keyboard settings and the how-to guide onto the window's navigation stack.
// It shows the model and keeps no state of its own; its one action is the accessibility
// prompt. Titled "mac.home". Main thread only.
class HomeView final : public QScrollArea {
public:
    static constexpr int kMaxWidth = 620;
    static constexpr int kInset = 32;
    static constexpr int kSpacing = 24;
    static constexpr int kCardInset = 24;
    static constexpr int kCardSpacing = 16;
    static constexpr int kCardRadius = 20;

    explicit HomeView(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
    ~HomeView() override;

    // The home section's maker: the screen with the open account's usage.
    static SectionScreens::ModelScreenMaker maker();

    // The signed-in account and the screens' context: the time saved and the usage row show
    // while there is an account.
    void setUsage(std::shared_ptr<DovraAccount> account, ScreenContext context);

    // The links' pushes (also what the links do when pressed).
    void showShortcuts();
    void showHowTo();
    // A new usage screen (day, today) for the account, with the window's open-history action.
    void showUsage();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void readTimeSaved();
    void showTimeSaved(const TimeSavedView& saved);

    std::shared_ptr<AppModel> model_;
    Subscription changes_;
    QWidget* hold_ = nullptr;
    QWidget* holdLabel_ = nullptr;
    QLabel* holdText_ = nullptr;
    QLabel* holdNote_ = nullptr;
    QLabel* toggle_ = nullptr;
    QPushButton* allowAccessibility_ = nullptr;
    QLabel* shortcutError_ = nullptr;
    std::shared_ptr<DovraAccount> account_;
    ScreenContext context_;
    QWidget* timeSaved_ = nullptr;
    QLabel* savedValue_ = nullptr;
    QLabel* dictatedValue_ = nullptr;
    QLabel* pending_ = nullptr;
    QPushButton* usage_ = nullptr;
    // The history revision the time saved was last read at, and the newest read's number.
    std::optional<std::int64_t> timeSavedRead_;
    std::uint64_t timeSavedReads_ = 0;
};

}  // namespace dovra
