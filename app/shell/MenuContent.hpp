#pragma once

#include <functional>
#include <string>
#include <vector>

class QMenu;

namespace dovra {

// What a menu item does when chosen.
enum class MenuAction { none, openSignIn, quit };

// One row of the tray menu, already resolved to its text, so the structure can be checked
// without a tray.
struct MenuItem {
    enum class Kind { button, divider };
    Kind kind = Kind::button;
    std::string key;    // localization key; empty for a divider
    std::string title;  // the text shown
    bool enabled = true;
    std::string shortcut;  // portable key sequence ("Ctrl+Q"); empty for none
    MenuAction action = MenuAction::none;

    bool operator==(const MenuItem&) const = default;
};

// What the menu depends on.
struct MenuState {
    // The sign-in window exists to be opened.
    bool signInAvailable = false;

    bool operator==(const MenuState&) const = default;
};

// The tray menu: its items for a state, and the QMenu built from them.
class MenuContent {
public:
    static std::vector<MenuItem> items(const MenuState& state);
    // Replaces the menu's contents; choosing an enabled button calls `onAction` with its action.
    static void build(QMenu& menu, const std::vector<MenuItem>& items,
                      std::function<void(MenuAction)> onAction);
};

}  // namespace dovra
