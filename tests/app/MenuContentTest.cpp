/*
 * Checks the menu at two levels: the plain item list computed from a MenuState, then the QMenu
 * filled from such a list. Expected titles are looked up in the same localization table, so the
 * tests pin keys, order, enabled state and actions rather than wording. The second level records
 * what the callback receives to show which clicks get through.
 */
#include "GuiTest.hpp"

#include "foundation/Localization.hpp"
#include "shell/MenuContent.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <gmock/gmock.h>

#include <vector>

namespace dovra {
namespace {

using testing::GuiTest;

std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

TEST(MenuContentItems, SignedOutMenuIsSignInDividerQuitWithResolvedTexts) {
    for (bool signInAvailable : {false, true}) {
        SCOPED_TRACE(signInAvailable);
        const std::vector<MenuItem> items = MenuContent::items(MenuState{signInAvailable});
        // Stops here on a wrong size, since items[2] below would read past the end of a shorter
        // vector.
        ASSERT_EQ(items.size(), 3u);

        EXPECT_EQ(items[0].kind, MenuItem::Kind::button);
        EXPECT_EQ(items[0].key, "menu.signin");
        EXPECT_EQ(items[0].enabled, signInAvailable);
        EXPECT_EQ(items[0].action, MenuAction::openSignIn);
        EXPECT_TRUE(items[0].shortcut.empty());

        EXPECT_EQ(items[1].kind, MenuItem::Kind::divider);

        EXPECT_EQ(items[2].kind, MenuItem::Kind::button);
        EXPECT_EQ(items[2].key, "menu.quit");
        EXPECT_TRUE(items[2].enabled);
        EXPECT_EQ(items[2].shortcut, "Ctrl+Q");
        EXPECT_EQ(items[2].action, MenuAction::quit);

        // The table's texts, not the keys shown as a stand-in for a missing entry.
        for (const MenuItem* item : {&items[0], &items[2]}) {
            EXPECT_EQ(item->title, appText(item->key.c_str()));
            EXPECT_NE(item->title, item->key);
            EXPECT_FALSE(item->title.empty());
        }
    }
}

class MenuContentBuild : public GuiTest {};

TEST_F(MenuContentBuild, QMenuMirrorsTheItemsAndRoutesOnlyEnabledActions) {
    QMenu menu;
    std::vector<MenuAction> chosen;
    // The default state leaves sign-in unavailable, which gives the menu one disabled and one
    // enabled button to compare.
    const auto items = MenuContent::items(MenuState{});
    // Built twice: a rebuild replaces the contents rather than appending to them.
    MenuContent::build(menu, items, [&](MenuAction a) { chosen.push_back(a); });
    MenuContent::build(menu, items, [&](MenuAction a) { chosen.push_back(a); });

    const QList<QAction*> actions = menu.actions();
    // Two builds of three items each would make six actions if the first set had stayed.
    ASSERT_EQ(actions.size(), 3);
    QAction* signIn = actions[0];
    QAction* separator = actions[1];
    QAction* quit = actions[2];

    EXPECT_EQ(signIn->text().toStdString(), appText("menu.signin"));
    EXPECT_FALSE(signIn->isEnabled());
    EXPECT_TRUE(separator->isSeparator());
    EXPECT_EQ(quit->text().toStdString(), appText("menu.quit"));
    EXPECT_TRUE(quit->isEnabled());
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    // QAction::trigger does nothing on a disabled action, so quit alone reaches the callback. Its
    // single entry also shows that one trigger calls back once after two builds.
    signIn->trigger();
    quit->trigger();
    EXPECT_THAT(chosen, ::testing::ElementsAre(MenuAction::quit));
}

}  // namespace
}  // namespace dovra
