/*
 * Works in two steps: items turns the menu state into a list of plain values, and build turns that
 * list into Qt actions. The first step decides what is shown, enabled and checked; the second
 * reads the list and not the state. A chosen action goes back to the caller as its kind and
 * argument, so nothing is carried out here. To show a changed state, make a new list and build
 * again.
 */
#include "shell/MenuContent.hpp"

#include "foundation/Localization.hpp"
#include "stores/LanguageDisplayName.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QString>

#include <memory>

namespace dovra {

namespace {

MenuItem button(const char* key, std::string_view table, bool enabled, MenuAction action,
                std::string shortcut = {}) {
    MenuItem item;
    item.kind = MenuItem::Kind::button;
    item.key = key;
    item.title = l10n::text(key, table);
    item.enabled = enabled;
    item.shortcut = std::move(shortcut);
    item.action = action;
    return item;
}

MenuItem button(const char* key, bool enabled, MenuAction action, std::string shortcut = {}) {
    return button(key, l10n::kAppDefaultTable, enabled, action, std::move(shortcut));
}

MenuItem divider() {
    MenuItem item;
    item.kind = MenuItem::Kind::divider;
    item.enabled = false;
    return item;
}

// Disabled, since it informs and has no action; addItems also makes no connection for it.
MenuItem text(std::string shown) {
    MenuItem item;
    item.kind = MenuItem::Kind::text;
    item.title = std::move(shown);
    item.enabled = false;
    return item;
}

MenuItem toggle(std::string key, std::string title, bool on, std::string code) {
    MenuItem item;
    item.kind = MenuItem::Kind::toggle;
    item.key = std::move(key);
    item.title = std::move(title);
    item.checked = on;
    item.action = MenuAction::translateTo;
    item.argument = std::move(code);
    return item;
}

std::string languageName(const std::string& code) { return languageDisplayName(code); }

// The title names the current target, and the check marks come from comparing it with the choices.
// With target "fr" and quick translations "de" and "fr", just the "fr" toggle is checked. A target
// outside the quick list appears in the title while no toggle is checked.
MenuItem translations(const MenuState& state) {
    MenuItem menu;
    menu.kind = MenuItem::Kind::submenu;
    if (state.translationTarget.empty()) {
        menu.key = "menu.translation.off";
        menu.title = l10n::text(menu.key, l10n::kAppDefaultTable);
    } else {
        menu.key = "menu.translation.on %@";
        menu.title = l10n::textFormat(menu.key, l10n::kAppDefaultTable,
                                      {languageName(state.translationTarget)});
    }
    menu.children.push_back(toggle("settings.translation.none",
                                   l10n::text("settings.translation.none", l10n::kAppDefaultTable),
                                   state.translationTarget.empty(), ""));
    for (const std::string& code : state.quickTranslations) {
        menu.children.push_back(
            toggle({}, languageName(code), state.translationTarget == code, code));
    }
    menu.children.push_back(divider());
    menu.children.push_back(button("menu.translation.choose", true, MenuAction::chooseTranslation));
    return menu;
}

// Recurses for submenus, passing the same shared handler down. Dividers and submenus are finished
// inside the switch, where continue moves on to the next item; buttons, texts and toggles go on to
// the common code below it.
void addItems(QMenu& menu, const std::vector<MenuItem>& items,
              const std::shared_ptr<std::function<void(MenuAction, const std::string&)>>& handler) {
    for (const MenuItem& item : items) {
        switch (item.kind) {
            case MenuItem::Kind::divider:
                menu.addSeparator();
                continue;
            case MenuItem::Kind::submenu: {
                QMenu* sub = menu.addMenu(QString::fromStdString(item.title));
                addItems(*sub, item.children, handler);
                continue;
            }
            default:
                break;
        }
        QString title = QString::fromStdString(item.title);
        // The text after a tab is what a menu draws in its shortcut column.
        if (!item.hotKey.empty()) title += QLatin1Char('\t') + QString::fromStdString(item.hotKey);
        QAction* action = menu.addAction(title);
        action->setEnabled(item.enabled);
        if (item.kind == MenuItem::Kind::toggle) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
        // Unlike hotKey, which is just drawn as text, shortcut makes Qt react to the key. Portable
        // text is read the same whatever the user's language.
        if (!item.shortcut.empty()) {
            action->setShortcut(
                QKeySequence(QString::fromStdString(item.shortcut), QKeySequence::PortableText));
            // The menu may be the only place the action lives; let the shortcut work from
            // any of the program's windows.
            action->setShortcutContext(Qt::ApplicationShortcut);
        }
        if (item.kind == MenuItem::Kind::text) continue;
        const bool isToggle = item.kind == MenuItem::Kind::toggle;
        // Qt flips a checkable action before it emits triggered, so choosing the checked language
        // arrives with checked false. Setting it back emits toggled and not triggered, so this
        // does not run again. A plain button also arrives with false, hence the isToggle test.
        QObject::connect(action, &QAction::triggered,
                         [handler, kind = item.action, argument = item.argument, isToggle,
                          action](bool checked) {
                             // Switching a choice off changes nothing; the menu is rebuilt
                             // from the state, which puts the mark back.
                             if (isToggle && !checked) {
                                 action->setChecked(true);
                                 return;
                             }
                             if (*handler) (*handler)(kind, argument);
                         });
    }
}

}  // namespace

// Divider and item are added together, so without an update no stray line is left. Both the
// signed-in and the signed-out menu call this just before their quit group.
void addUpdate(std::vector<MenuItem>& items, const MenuState& state) {
    if (!state.updateVersion) return;
    items.push_back(divider());
    // button looks up the unfilled text; the title is then replaced with the version put in, while
    // key keeps its placeholder.
    MenuItem item = button("menu.update %@", true, MenuAction::openUpdate);
    item.title = l10n::textFormat(item.key, l10n::kAppDefaultTable, {*state.updateVersion});
    items.push_back(std::move(item));
}

std::vector<MenuItem> MenuContent::items(const MenuState& state) {
    // No email means signed out: the menu is sign in, a possible update and quit. The sign-in item
    // stays visible but disabled while signInAvailable is false.
    if (!state.email) {
        std::vector<MenuItem> items{
            button("menu.signin", state.signInAvailable, MenuAction::openSignIn)};
        addUpdate(items, state);
        items.push_back(divider());
        items.push_back(button("menu.quit", true, MenuAction::quit, "Ctrl+Q"));
        return items;
    }
    std::vector<MenuItem> items;
    items.push_back(text(*state.email));
    items.push_back(divider());
    // Start and stop share one action, so the label alone differs and the receiver has to know
    // which is meant.
    MenuItem dictation =
        button(state.isRecording ? "menu.stop" : "menu.start", true, MenuAction::toggleDictation);
    dictation.hotKey = chordText(state.toggleChoice);
    items.push_back(std::move(dictation));
    if (state.isRecording && state.canPause) {
        items.push_back(button(state.isPaused ? "bar.resume" : "bar.pause", l10n::kAppTable, true,
                               MenuAction::pauseOrResume));
    }
    if (state.shortcutError) items.push_back(text(*state.shortcutError));
    items.push_back(button("menu.polish_selection", true, MenuAction::polishSelection));
    // Pasting needs an idle state as well as a result; copying needs just the result, so it stays
    // enabled while busy.
    items.push_back(button("mac.last.paste", l10n::kAppTable, state.hasLastResult && !state.isBusy,
                           MenuAction::pasteLastResult));
    items.push_back(
        button("mac.last.copy", l10n::kAppTable, state.hasLastResult, MenuAction::copyLastResult));
    items.push_back(button("menu.undo", l10n::kAppTable, state.canUndoLastInsertion,
                           MenuAction::undoLastInsertion));
    items.push_back(button("menu.revise", l10n::kAppTable, state.canReviseLastInsertion,
                           MenuAction::reviseLastInsertion));
    items.push_back(translations(state));
    if (!state.accessibilityTrusted) {
        items.push_back(button("menu.allow_accessibility", true, MenuAction::allowAccessibility));
    }
    items.push_back(divider());
    items.push_back(button("menu.open_main", l10n::kAppTable, true, MenuAction::openMain));
    items.push_back(button("menu.history", true, MenuAction::openHistory));
    items.push_back(button("menu.settings", true, MenuAction::openSettings));
    items.push_back(button("help.howto", true, MenuAction::openHowTo));
    items.push_back(divider());
    items.push_back(button("menu.signout", true, MenuAction::signOut));
    addUpdate(items, state);
    items.push_back(divider());
    items.push_back(button("menu.quit", true, MenuAction::quit, "Ctrl+Q"));
    return items;
}

void MenuContent::build(QMenu& menu, const std::vector<MenuItem>& items,
                        std::function<void(MenuAction, const std::string&)> onAction) {
    // Clearing first lets the same menu be built again without doubling its items.
    menu.clear();
    // Shared because the connections outlive this call and reach into submenus; the handler is
    // freed with the last of them.
    auto handler =
        std::make_shared<std::function<void(MenuAction, const std::string&)>>(std::move(onAction));
    addItems(menu, items, handler);
}

}  // namespace dovra
