/*
 * Checks the menu in two stages. MenuContent::items turns a MenuState into a list of MenuItem
 * values, and MenuContent::build turns such a list into the actions of a QMenu. The plain TEST
 * cases look at the list alone and need no GuiTest fixture, while the MenuContentBuild cases fill
 * a QMenu, trigger its actions and look at what reaches the callback. Most expected texts come
 * from the localization table, so the cases turn on keys, order and flags rather than wording.
 */
#include "tests/support/desktop/GuiTest.hpp"

#include "foundation/Localization.hpp"
#include "shell/MenuContent.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace dovra {
namespace {

using testing::GuiTest;

// Reads the expected text from the app's default table, so a reworded entry changes both sides of
// a comparison and breaks no test.
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

TEST(MenuContentItems, SignedOutMenuIsSignInDividerQuitWithResolvedTexts) {
    // The list must have the same three items in both runs; the flag may change nothing but
    // whether sign-in is enabled.
    for (bool signInAvailable : {false, true}) {
        SCOPED_TRACE(signInAvailable);
        MenuState state;
        state.signInAvailable = signInAvailable;
        const std::vector<MenuItem> items = MenuContent::items(state);
        // An assertion rather than an expectation, because the lines below index items 0 to 2 and
        // would read past a shorter list.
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
    // A default state has no email and no sign-in available, so the list holds one disabled button
    // and one enabled button to tell apart below.
    const auto items = MenuContent::items(MenuState{});
    // Built twice: a rebuild replaces the contents rather than appending to them.
    MenuContent::build(menu, items, [&](MenuAction a, const std::string&) { chosen.push_back(a); });
    // Both callbacks append to the same vector, so a handler left over from the first build would
    // show up as a second quit in the final check.
    MenuContent::build(menu, items, [&](MenuAction a, const std::string&) { chosen.push_back(a); });

    const QList<QAction*> actions = menu.actions();
    // Three after two builds; appending would have given six.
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

    // A disabled QAction emits nothing when triggered, so of these two calls just the second one
    // may reach the callback.
    signIn->trigger();
    quit->trigger();
    EXPECT_THAT(chosen, ::testing::ElementsAre(MenuAction::quit));
}

// Flattens a menu to one string per item, so that a whole menu can be compared at once. A divider
// becomes "-", an item without a key becomes "text:" plus its title, and a hotKey is added in
// brackets, as in "menu.start [Ctrl+Alt+Space]". The shortcut field is left out, which is why quit
// reads plain "menu.quit", and the children of a submenu are not visited.
std::vector<std::string> keysOf(const std::vector<MenuItem>& items) {
    std::vector<std::string> keys;
    for (const MenuItem& item : items) {
        // The kind is tested before the key, so a divider with an empty key is not taken for an
        // item that has a title alone.
        std::string key = item.kind == MenuItem::Kind::divider ? "-"
                          : item.key.empty()                   ? "text:" + item.title
                                                               : item.key;
        if (!item.hotKey.empty()) key += " [" + item.hotKey + "]";
        keys.push_back(std::move(key));
    }
    return keys;
}

// The email is what makes the menu a signed-in one: signInAvailable alone still gives the
// three-item menu of the first test.
MenuState signedIn() {
    MenuState state;
    state.signInAvailable = true;
    state.email = "ada@example.com";
    return state;
}

TEST(MenuContentItems, SignedInMenuFollowsTheModel) {
    // Each case lists the full expected menu, so an item that is added, dropped or moved fails the
    // comparison.
    struct Case {
        const char* name;
        std::function<void(MenuState&)> change;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {"idle, trusted",
         [](MenuState&) {},
         {"text:ada@example.com", "-", "menu.start [Ctrl+Alt+Space]", "menu.polish_selection",
          "mac.last.paste", "mac.last.copy", "menu.undo", "menu.revise", "menu.translation.off",
          "-", "menu.open_main", "menu.history", "menu.settings", "help.howto", "-", "menu.signout",
          "-", "menu.quit"}},
        {"recording with pause, a refused shortcut, no trust",
         [](MenuState& s) {
             // Against the idle case, recording turns menu.start into menu.stop, canPause puts
             // bar.pause below it, the error text becomes an item without a key, and missing trust
             // adds menu.allow_accessibility at the end of that section. The toggle choice changes
             // the bracketed chord alone.
             s.isRecording = true;
             s.canPause = true;
             s.shortcutError = "keys refused";
             s.accessibilityTrusted = false;
             s.toggleChoice = ToggleShortcutChoice::commandShift;
         },
         {"text:ada@example.com",
          "-",
          "menu.stop [Shift+Super+Space]",
          "bar.pause",
          "text:keys refused",
          "menu.polish_selection",
          "mac.last.paste",
          "mac.last.copy",
          "menu.undo",
          "menu.revise",
          "menu.translation.off",
          "menu.allow_accessibility",
          "-",
          "menu.open_main",
          "menu.history",
          "menu.settings",
          "help.howto",
          "-",
          "menu.signout",
          "-",
          "menu.quit"}},
        {"paused; pause is offered only while recording",
         [](MenuState& s) {
             s.isRecording = true;
             s.canPause = true;
             // Pausing swaps bar.pause for bar.resume in the same place. The toggle item stays
             // menu.stop, since the recording has not ended.
             s.isPaused = true;
         },
         {"text:ada@example.com", "-", "menu.stop [Ctrl+Alt+Space]", "bar.resume",
          "menu.polish_selection", "mac.last.paste", "mac.last.copy", "menu.undo", "menu.revise",
          "menu.translation.off", "-", "menu.open_main", "menu.history", "menu.settings",
          "help.howto", "-", "menu.signout", "-", "menu.quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per case keeps one case's changes out of the next.
        MenuState state = signedIn();
        c.change(state);
        EXPECT_EQ(keysOf(MenuContent::items(state)), c.keys);
    }
}

// Items 8 to 11 are enabled by the model's answers, read again each time the menu opens.
TEST_F(MenuContentBuild, TheToggleShortcutStandsInTheShortcutColumnOfItsItem) {
    QMenu menu;
    MenuState state = signedIn();
    // This choice gives the chord Ctrl+Shift+Space, unlike the default one, so the test also shows
    // that the choice reaches the built menu.
    state.toggleChoice = ToggleShortcutChoice::controlShift;
    MenuContent::build(menu, MenuContent::items(state), [](MenuAction, const std::string&) {});
    const QList<QAction*> actions = menu.actions();
    // Matched by the start of the text, because the chord follows the title in the same string.
    const auto start = std::find_if(actions.begin(), actions.end(), [](QAction* a) {
        return a->text().startsWith(QString::fromStdString(appText("menu.start")));
    });
    // The iterator is dereferenced below, which the end iterator does not allow.
    ASSERT_NE(start, actions.end());
    // QMenu draws what follows a tab in an action's text in its shortcut column, so title and
    // chord make up one string.
    EXPECT_EQ((*start)->text().toStdString(), appText("menu.start") + "\tCtrl+Shift+Space");
    // The chord contains the word Space, so finding that word in another action would mean the
    // chord was also listed separately.
    for (QAction* action : actions) {
        EXPECT_FALSE(action->text().contains(QStringLiteral("Space")) && action != *start)
            << action->text().toStdString() << ": the chord is no item of its own";
    }
}

TEST(MenuContentItems, TheLastResultAndInsertionItemsFollowTheModel) {
    // The four flags follow the order in which the items stand in the menu, not an order set by
    // the test.
    struct Case {
        const char* name;
        std::function<void(MenuState&)> change;
        std::vector<bool> enabled;  // paste, copy, undo, revise
    };
    const std::vector<Case> cases = {
        {"nothing yet", [](MenuState&) {}, {false, false, false, false}},
        {"a last result", [](MenuState& s) { s.hasLastResult = true; }, {true, true, false, false}},
        {"a last result while busy",
         [](MenuState& s) {
             // Being busy blocks pasting but leaves copying enabled, so the two items differ here
             // although both need a last result.
             s.hasLastResult = true;
             s.isBusy = true;
         },
         {false, true, false, false}},
        {"a fresh insertion",
         [](MenuState& s) {
             s.hasLastResult = true;
             // Undo and revise have flags of their own: a last result without these two leaves
             // both disabled, as the second case shows.
             s.canUndoLastInsertion = true;
             s.canReviseLastInsertion = true;
         },
         {true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuState state = signedIn();
        c.change(state);
        // A missing item makes this vector shorter than four, so the comparison below also notices
        // an item that is gone.
        std::vector<bool> enabled;
        for (const MenuItem& item : MenuContent::items(state)) {
            if (item.action == MenuAction::pasteLastResult ||
                item.action == MenuAction::copyLastResult ||
                item.action == MenuAction::undoLastInsertion ||
                item.action == MenuAction::reviseLastInsertion) {
                enabled.push_back(item.enabled);
            }
            // Polishing the selection depends neither on a last result nor on being busy, so it is
            // expected to be enabled in all four cases.
            if (item.action == MenuAction::polishSelection) {
                EXPECT_TRUE(item.enabled);
            }
        }
        EXPECT_EQ(enabled, c.enabled);
    }
}

TEST(MenuContentItems, AFoundUpdateIsOfferedSignedInAndOut) {
    for (const bool signedInNow : {false, true}) {
        SCOPED_TRACE(signedInNow);
        MenuState state = signedInNow ? signedIn() : MenuState{};
        state.updateVersion = "2.0";
        const std::vector<MenuItem> items = MenuContent::items(state);
        // The indexes below subtract up to 4 from an unsigned size, which would wrap around on a
        // shorter list.
        ASSERT_GE(items.size(), 4u);
        // Counted from the end, because the signed-out and signed-in menus differ in length but
        // share their last items. The update sits third from last with a divider right above it.
        const MenuItem& update = items[items.size() - 3];
        EXPECT_EQ(update.action, MenuAction::openUpdate);
        EXPECT_EQ(update.title,
                  l10n::textFormat("menu.update %@", l10n::kAppDefaultTable, {"2.0"}));
        EXPECT_EQ(items[items.size() - 4].kind, MenuItem::Kind::divider);
        EXPECT_EQ(items.back().action, MenuAction::quit);
    }
}

TEST(MenuContentItems, TranslationChoicesMarkTheTarget) {
    MenuState state = signedIn();
    state.translationTarget = "de";
    // Three languages give six children: the "none" choice at 0, the languages at 1 to 3, and the
    // chooser at 5.
    state.quickTranslations = {"de", "en", "ja"};
    const auto items = MenuContent::items(state);
    // The translation item is looked up by kind, as its key changes from menu.translation.off to
    // the "on" form once a target is set.
    auto menu = std::find_if(items.begin(), items.end(),
                             [](const MenuItem& i) { return i.kind == MenuItem::Kind::submenu; });
    ASSERT_NE(menu, items.end());
    EXPECT_EQ(menu->key, "menu.translation.on %@");
    // The title carries the language's name, not the code "de" held in the state.
    EXPECT_NE(menu->title.find("German"), std::string::npos) << menu->title;
    ASSERT_EQ(menu->children.size(), 6u);
    EXPECT_EQ(menu->children[0].key, "settings.translation.none");
    // With a target set, "none" gives up its mark to the language.
    EXPECT_FALSE(menu->children[0].checked);
    // The argument holds the language code, the value the callback receives when the entry is
    // chosen. Pairing it with the mark checks order and marking together.
    std::vector<std::pair<std::string, bool>> marks;
    for (std::size_t i = 1; i <= 3; ++i) {
        marks.emplace_back(menu->children[i].argument, menu->children[i].checked);
    }
    EXPECT_THAT(marks, ::testing::ElementsAre(std::pair<std::string, bool>{"de", true},
                                              std::pair<std::string, bool>{"en", false},
                                              std::pair<std::string, bool>{"ja", false}));
    EXPECT_EQ(menu->children[5].action, MenuAction::chooseTranslation);
    // Named as the settings name them: the language alone, English with its region.
    EXPECT_EQ(menu->children[1].title, "German");
    EXPECT_EQ(menu->children[3].title, "Japanese");
}

TEST_F(MenuContentBuild, SwitchingAChosenTranslationOffChangesNothing) {
    MenuState state = signedIn();
    // No translationTarget is set here, so "none" starts out checked and the language does not.
    state.quickTranslations = {"de"};
    QMenu menu;
    std::vector<std::pair<MenuAction, std::string>> chosen;
    MenuContent::build(menu, MenuContent::items(state),
                       [&](MenuAction a, const std::string& arg) { chosen.emplace_back(a, arg); });
    QMenu* translations = nullptr;
    // QAction::menu is null for an ordinary entry, which singles out the one that opens the
    // submenu.
    for (QAction* action : menu.actions()) {
        if (action->menu()) translations = action->menu();
    }
    ASSERT_NE(translations, nullptr);
    QAction* none = translations->actions()[0];
    QAction* german = translations->actions()[1];
    // A plain checkable QAction would lose its mark when triggered. Here the mark must stay and
    // the callback must hear nothing, which means something only if the entry was checked before.
    ASSERT_TRUE(none->isChecked());
    none->trigger();  // on → off: refused
    EXPECT_TRUE(none->isChecked());
    EXPECT_TRUE(chosen.empty());
    // Shows that the callback is connected, so the empty list above was a refusal and not a dead
    // connection.
    german->trigger();
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0], std::make_pair(MenuAction::translateTo, std::string("de")));
}

}  // namespace
}  // namespace dovra
