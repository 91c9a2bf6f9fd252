#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "screens/ScreenContext.hpp"
#include "shell/MacSection.hpp"
#include "usage/HistoryJump.hpp"

class QMenu;
class QWidget;

namespace dovra {

class DictationEngine;
class DovraAccount;
class MacAppModel;
class NavigationStack;

// The program's windows, made on first opening and raised on every opening: "signin",
// "main" (the sign-in form while signed out, else the sections), "history", "settings" and
// "howto". They keep no state of their own beyond what they show and the main window's
// section and pending history jump; everything comes from the model and its session. Every
// screen they make gets the same `ScreenContext`. Main thread only.
class ShellWindows {
public:
    // Makes the sign-in form for a host widget; `onSignedIn` runs after a sign-in.
    using SignInFormMaker =
        std::function<QWidget*(QWidget* parent, std::function<void()> onSignedIn)>;
    // Makes a section's screen for the open account. A screen that can be opened at a jump
    // implements `HistoryJumpTarget`; one that names itself sets its window title.
    using ScreenMaker = std::function<QWidget*(
        QWidget* parent, const std::shared_ptr<DovraAccount>& account, const ScreenContext&)>;
    using RecordingsScreenMaker = ScreenMaker;

    // What a history list shows: the account's history, the engine whose pending jobs it
    // offers, and the model's history revision.
    struct HistoryInputs {
        std::shared_ptr<DovraAccount> account;
        std::shared_ptr<DictationEngine> engine;
        std::int64_t revision = 0;
    };
    struct HistoryScreenMaker {
        std::function<QWidget*(QWidget* parent, const HistoryInputs&, const ScreenContext&)> make;
        // Hands the inputs again on every change notice of the model.
        std::function<void(QWidget* screen, const HistoryInputs&)> update;
    };

    // The sections' screens that live outside the shell. Without one, the section shows its
    // title.
    struct Screens {
        RecordingsScreenMaker recordings;
        HistoryScreenMaker history;
        ScreenMaker dictionary;
        // The voice settings, under the keyboard settings in the settings section and in the
        // settings window; the form of this program when empty.
        ScreenMaker voiceSettings;
    };

    ShellWindows(std::shared_ptr<MacAppModel> model, ScreenContext context,
                 SignInFormMaker makeSignInForm, Screens screens = {});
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
    std::optional<MacSection> section() const;
    void select(std::optional<MacSection> section);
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
