#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ui/ScreenContext.hpp"

class QWidget;

namespace dovra {

class DictationEngine;
class DovraAccount;

// The makers of the main window's section screens. Each feature room provides its own maker;
// the program's entry gathers them into one table and hands it to the windows, which make a
// screen on first showing. A section without a maker shows its title.
struct SectionScreens {
    // Makes the sign-in form for a host widget; `onSignedIn` runs after a sign-in.
    using SignInFormMaker =
        std::function<QWidget*(QWidget* parent, std::function<void()> onSignedIn)>;
    // Makes a section's screen for the open account. A screen that can be opened at a jump
    // implements `HistoryJumpTarget`; one that names itself sets its window title.
    using ScreenMaker = std::function<QWidget*(
        QWidget* parent, const std::shared_ptr<DovraAccount>& account, const ScreenContext&)>;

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

    ScreenMaker recordings;
    HistoryScreenMaker history;
    ScreenMaker dictionary;
    // The voice settings, under the keyboard settings in the settings section and in the
    // settings window; the form of this program when empty.
    ScreenMaker voiceSettings;
};

}  // namespace dovra
