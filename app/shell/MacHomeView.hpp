#pragma once

#include <QScrollArea>

#include <memory>

#include "foundation/Subscription.hpp"

class QLabel;
class QPushButton;

namespace dovra {

class MacAppModel;

// The main window's home screen: the greeting, a card that sums up the dictation shortcuts,
// the accessibility prompt while it is not granted, a failed shortcut registration, and links
// that push the keyboard settings and the how-to guide onto the window's navigation stack.
// It shows the model and keeps no state of its own; its one action is the accessibility
// prompt. Titled "mac.home". Main thread only.
class MacHomeView final : public QScrollArea {
public:
    static constexpr int kMaxWidth = 620;
    static constexpr int kInset = 32;
    static constexpr int kSpacing = 24;
    static constexpr int kCardInset = 24;
    static constexpr int kCardSpacing = 16;
    static constexpr int kCardRadius = 20;

    explicit MacHomeView(std::shared_ptr<MacAppModel> model, QWidget* parent = nullptr);
    ~MacHomeView() override;

    // The links' pushes (also what the links do when pressed).
    void showShortcuts();
    void showHowTo();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    std::shared_ptr<MacAppModel> model_;
    Subscription changes_;
    QWidget* hold_ = nullptr;
    QWidget* holdLabel_ = nullptr;
    QLabel* holdText_ = nullptr;
    QLabel* holdNote_ = nullptr;
    QLabel* toggle_ = nullptr;
    QPushButton* allowAccessibility_ = nullptr;
    QLabel* shortcutError_ = nullptr;
};

}  // namespace dovra
