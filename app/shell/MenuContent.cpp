#include "shell/MenuContent.hpp"

#include "foundation/Localization.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QString>

namespace dovra {

namespace {

MenuItem button(const char* key, bool enabled, MenuAction action, std::string shortcut = {}) {
    MenuItem item;
    item.kind = MenuItem::Kind::button;
    item.key = key;
    item.title = l10n::text(key, l10n::kAppDefaultTable);
    item.enabled = enabled;
    item.shortcut = std::move(shortcut);
    item.action = action;
    return item;
}

MenuItem divider() {
    MenuItem item;
    item.kind = MenuItem::Kind::divider;
    item.enabled = false;
    return item;
}

}  // namespace

std::vector<MenuItem> MenuContent::items(const MenuState& state) {
    // Signed out: the only state there is so far.
    return {
        button("menu.signin", state.signInAvailable, MenuAction::openSignIn),
        divider(),
        button("menu.quit", true, MenuAction::quit, "Ctrl+Q"),
    };
}

void MenuContent::build(QMenu& menu, const std::vector<MenuItem>& items,
                        std::function<void(MenuAction)> onAction) {
    menu.clear();
    auto handler = std::make_shared<std::function<void(MenuAction)>>(std::move(onAction));
    for (const MenuItem& item : items) {
        if (item.kind == MenuItem::Kind::divider) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(item.title));
        action->setEnabled(item.enabled);
        if (!item.shortcut.empty()) {
            action->setShortcut(
                QKeySequence(QString::fromStdString(item.shortcut), QKeySequence::PortableText));
            // The menu may be the only place the action lives; let the shortcut work from
            // any of the program's windows.
            action->setShortcutContext(Qt::ApplicationShortcut);
        }
        QObject::connect(action, &QAction::triggered, [handler, kind = item.action] {
            if (*handler) {
                (*handler)(kind);
            }
        });
    }
}

}  // namespace dovra
