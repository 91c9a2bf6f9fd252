#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "usage/HistoryJump.hpp"

class QLabel;
class QStackedWidget;
class QToolButton;

namespace dovra {

// A stack of screens under a title bar: the back button (while something is pushed) and the
// top screen's navigation title, which is the screen's own window title (`setWindowTitle` on
// the screen, followed as it changes). The root is set by identity: a root with another
// identity replaces the whole stack, the same identity keeps it and whatever was pushed. The
// stack may carry an `OpenHistory` action that every screen in it finds through
// `openHistoryFor`. Screens that leave the stack are deleted later, so a screen may replace
// or pop itself from its own button. Main thread only.
class NavigationStack final : public QWidget {
public:
    using OpenHistory = ::dovra::OpenHistory;
    using ScreenMaker = std::function<QWidget*(QWidget* parent)>;

    explicit NavigationStack(QWidget* parent = nullptr);
    ~NavigationStack() override;

    // Replaces the stack with the screen `make` builds, unless the current root already has
    // this identity. True when it built a new root.
    bool setRoot(const std::string& identity, const ScreenMaker& make);
    // Drops every screen; the next `setRoot` builds whatever its identity.
    void clear();
    // Shows `screen` on top; the stack takes it over.
    void push(QWidget* screen);
    // Back to the screen below; nothing at the root.
    void pop();

    const std::string& identity() const { return identity_; }
    // Null while empty.
    QWidget* root() const;
    QWidget* top() const;
    // The number of screens, the root included.
    int depth() const { return static_cast<int>(screens_.size()); }
    // The title the bar shows now.
    QString title() const;

    void setOpenHistory(OpenHistory open) { openHistory_ = std::move(open); }
    const OpenHistory& openHistory() const { return openHistory_; }

    // The stack that holds `widget` (or a dialog whose parent it holds); null when none.
    static NavigationStack* of(const QWidget* widget);
    // The open-history action of the nearest enclosing stack that carries one; empty when none.
    static OpenHistory openHistoryFor(const QWidget* widget);

private:
    void present(QWidget* screen);
    void refreshBar();
    void drop(QWidget* screen);

    std::string identity_;
    std::vector<QWidget*> screens_;
    OpenHistory openHistory_;
    QWidget* bar_ = nullptr;
    QToolButton* back_ = nullptr;
    QLabel* title_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QMetaObject::Connection titleWatch_;
};

}  // namespace dovra
