#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shortcuts/ToggleShortcutChoice.hpp"

class QMenu;

namespace dovra {

// What a menu item does when chosen.
enum class MenuAction {
    none,
    openSignIn,
    toggleDictation,
    pauseOrResume,
    translateTo,  // the item's argument is the language code; empty for none
    chooseTranslation,
    allowAccessibility,
    polishSelection,
    pasteLastResult,
    copyLastResult,
    undoLastInsertion,
    reviseLastInsertion,
    openUpdate,
    openMain,
    openHistory,
    openSettings,
    openHowTo,
    signOut,
    quit,
};

// One row of the tray menu, already resolved to its text, so the structure can be checked
// without a tray.
struct MenuItem {
    enum class Kind { button, divider, text, toggle, submenu };
    Kind kind = Kind::button;
    std::string key;    // localization key; empty for a divider or a plain text
    std::string title;  // the text shown
    bool enabled = true;
    bool checked = false;  // toggles only
    std::string shortcut;  // portable key sequence ("Ctrl+Q"); empty for none
    // A desktop-wide hot key that does the same, shown in the shortcut column only: the hot
    // key itself is bound by the desktop layer, and Qt would write Super as "Meta".
    std::string hotKey;
    MenuAction action = MenuAction::none;
    std::string argument;
    std::vector<MenuItem> children;  // submenus only

    bool operator==(const MenuItem&) const = default;
};

// What the menu depends on.
struct MenuState {
    // The sign-in window exists to be opened.
    bool signInAvailable = false;
    // Signed in: the user's e-mail address.
    std::optional<std::string> email;
    bool isRecording = false;
    bool isPaused = false;
    bool canPause = false;
    ToggleShortcutChoice toggleChoice = ToggleShortcutChoice::controlOption;
    std::optional<std::string> shortcutError;
    std::string translationTarget;
    std::vector<std::string> quickTranslations;
    bool accessibilityTrusted = true;
    // A last result exists to be pasted or copied.
    bool hasLastResult = false;
    // An operation runs: nothing may be pasted meanwhile.
    bool isBusy = false;
    bool canUndoLastInsertion = false;
    bool canReviseLastInsertion = false;
    // The newer version an update check found.
    std::optional<std::string> updateVersion;

    bool operator==(const MenuState&) const = default;
};

// The tray menu: its items for a state, and the QMenu built from them.
class MenuContent {
public:
    static std::vector<MenuItem> items(const MenuState& state);
    // Replaces the menu's contents; choosing an enabled button or switching a toggle on calls
    // `onAction` with its action and argument.
    static void build(QMenu& menu, const std::vector<MenuItem>& items,
                      std::function<void(MenuAction, const std::string&)> onAction);
};

}  // namespace dovra
