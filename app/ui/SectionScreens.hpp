#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ui/ScreenContext.hpp"

class QWidget;

namespace dovra {

class AppModel;
class DictationEngine;
class DovraAccount;
class DovraSession;

// The makers of every screen the program's windows host. Each feature room provides its own
// maker; the program's entry gathers them into this one table and hands it to the shell at
// start, which makes a screen on first showing and owns none. A screen without a maker shows
// its title in its place.
struct SectionScreens {
    // Makes a screen of the open account. A screen that can be opened at a jump implements
    // `HistoryJumpTarget`; one that names itself sets its window title.
    using ScreenMaker = std::function<QWidget*(
        QWidget* parent, const std::shared_ptr<DovraAccount>& account, const ScreenContext&)>;
    // Makes a screen that also shows or drives the app model.
    using ModelScreenMaker =
        std::function<QWidget*(QWidget* parent, const std::shared_ptr<AppModel>& model,
                               const std::shared_ptr<DovraAccount>& account, const ScreenContext&)>;
    // Makes the sign-in form of the session; `onSignedIn` runs after a sign-in.
    using SignInFormMaker =
        std::function<QWidget*(QWidget* parent, const std::shared_ptr<DovraSession>& session,
                               const ScreenContext&, std::function<void()> onSignedIn)>;
    // Makes a part of a window that follows the app model whether or not an account is open.
    using ModelPartMaker = std::function<QWidget*(
        QWidget* parent, const std::shared_ptr<AppModel>& model, const ScreenContext&)>;
    // Makes a screen that needs no account.
    using PlainScreenMaker = std::function<QWidget*(QWidget* parent, const ScreenContext&)>;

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

    // The sign-in window's form, and the main window's while signed out.
    SignInFormMaker signInForm;
    // The main window's sections.
    ModelScreenMaker home;
    ScreenMaker recordings;
    // Also the history window's list.
    HistoryScreenMaker history;
    ScreenMaker dictionary;
    ModelScreenMaker settings;
    // The settings window: the voice settings at its root, and in its footer the account's
    // deletion, which follows the model's dictation to know when it may run; the window shows
    // it while an account is open.
    ScreenMaker voiceSettings;
    ModelPartMaker accountDeletion;
    // The how-to guide's window.
    PlainScreenMaker howTo;
};

}  // namespace dovra
