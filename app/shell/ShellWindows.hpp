#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/MainSection.hpp"
#include "ui/ScreenContext.hpp"
#include "ui/SectionScreens.hpp"
#include "usage/HistoryJump.hpp"

class QMenu;
class QWidget;

namespace dovra {

class DictationEngine;
class DovraAccount;
class AppModel;
class NavigationStack;

// The program's windows, made on first opening and raised on every opening: "signin",
// "main" (the sign-in form while signed out, else the sections), "history", "settings" and
// "howto". They keep no state of their own beyond what they show and the main window's
// section and pending history jump; everything comes from the model and its session. Every
// screen in them comes from the one table of makers handed in, and gets the same
// `ScreenContext`. Main thread only.
class ShellWindows {
public:
    ShellWindows(std::shared_ptr<AppModel> model, ScreenContext context, SectionScreens screens);
    ~ShellWindows();
    ShellWindows(const ShellWindows&) = delete;
    ShellWindows& operator=(const ShellWindows&) = delete;

    // Opens (making it first) and raises the window with that id; unknown ids do nothing.
    void open(const std::string& id);
    // The window with that id, once made; null before.
    QWidget* window(const std::string& id) const;
    // With no tray: the main window carries the menu as its menu bar, and closing it quits.
    void useMainWindowAsHome(QMenu* menu, std::function<void()> onClose);

    // The main window's selected section; none shows the home screen.
    std::optional<MainSection> section() const;
    void select(std::optional<MainSection> section);
    // The jump waiting for the screen that carries it out.
    const std::optional<HistoryJump>& historyJump() const;
    // Keeps the jump and selects the recordings (for a recording) or the history; that
    // section's screen alone gets the jump, after every rebuild, until it reports it done.
    void openHistory(const HistoryJump& jump);
    // The main window's detail and the history window's stack; null before they are made.
    NavigationStack* mainStack() const;
    NavigationStack* historyStack() const;
    NavigationStack* settingsStack() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace dovra
