// The home screen in the main window on a private desktop: the shortcut card as the model's
// choices have it, the accessibility prompt until trust is granted, a failed shortcut
// registration until a retry succeeds, and the two links that push onto the window's stack.

#include "tests/app/shell/MainWindowFixture.hpp"

#include "foundation/Localization.hpp"
#include "home/HomeView.hpp"
#include "settings/ShortcutSettingsView.hpp"
#include "shortcuts/HoldKeyChoice.hpp"
#include "shortcuts/ToggleShortcutChoice.hpp"
#include "usage/TimeSavedService.hpp"
#include "usagestats/UsageSummary.hpp"

#include <QComboBox>
#include <QPushButton>
#include <QToolButton>

namespace dovra::test {
namespace {

// Two string tables are in use: keys read here come from kAppTable, those read through appText
// from kAppDefaultTable. An expectation has to go through the helper whose table holds its key, as
// "mac.home.message" does here and "app.name" does there.
std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }
std::string appText(const char* key) { return l10n::text(key, l10n::kAppDefaultTable); }

class HomeViewTest : public MainWindowFixture {
protected:
    // The cast gives null when the root of the stack is not the home screen, which is what the
    // tests check with EXPECT_NE and ASSERT_NE.
    HomeView* home() const { return dynamic_cast<HomeView*>(detail()->root()); }
    QWidget* homeControl(const char* name) const { return control(name, home()); }
    // A missing control fails the test as well as counting as hidden, so EXPECT_FALSE(shown(...))
    // cannot pass just because a name is wrong. Qt calls a widget visible only if its ancestors
    // are too, so go back to the home screen before asking.
    bool shown(const char* name) const {
        QWidget* found = homeControl(name);
        if (!found) ADD_FAILURE() << "no control " << name;
        return found && found->isVisible();
    }
    // A missing label becomes a placeholder text, so the comparison fails with a readable message
    // instead of dereferencing null.
    std::string text(const char* name) const {
        auto* label = qobject_cast<QLabel*>(homeControl(name));
        return label ? label->text().toStdString() : std::string("<no label>");
    }
    // Pushes the keyboard settings through the link and answers them.
    ShortcutSettingsView* openShortcuts() {
        // Depth 2 is the home screen plus the one pushed on it. The search covers the descendants
        // of the top screen, and the result is null if none of them is a ShortcutSettingsView with
        // that name.
        clickButton(homeControl("mac.shortcuts.title"), [&] { return detail()->depth() == 2; });
        return dynamic_cast<ShortcutSettingsView*>(
            detail()->top()->findChild<QWidget*>(QStringLiteral("mac.inputSettings")));
    }
    void goBack() {
        clickButton(control("action.back", detail()), [&] { return detail()->depth() == 1; });
    }
};

TEST_F(HomeViewTest, TheCardFollowsTheHoldChoice) {
    ASSERT_NE(home(), nullptr);
    EXPECT_EQ(text("app.name"), appText("app.name"));
    EXPECT_EQ(text("mac.home.message"), veltan("mac.home.message"));
    struct Case {
        HoldKeyChoice choice;
        bool holdShown;
    };
    // The off choice stands between choices that show the row, so the row has to disappear and
    // also come back on the same live screen.
    for (const Case& c : {Case{HoldKeyChoice::rightCommand, true}, Case{HoldKeyChoice::off, false},
                          Case{HoldKeyChoice::fn, true}, Case{HoldKeyChoice::rightOption, true}}) {
        SCOPED_TRACE(label(c.choice));
        model->setHoldChoice(c.choice);
        settle();
        EXPECT_EQ(shown("mac.home.hold"), c.holdShown);
        EXPECT_EQ(shown("mac.shortcuts.hold"), c.holdShown);
        EXPECT_TRUE(shown("mac.shortcuts.toggle"));
        EXPECT_TRUE(shown("mac.home.toggle"));
        if (c.holdShown) {
            EXPECT_EQ(text("mac.home.hold.text"), label(c.choice));
            // The accessible name sits on the row itself, while the visible text is in a label of
            // its own, so each could go stale without the other.
            EXPECT_EQ(homeControl("mac.home.hold")->accessibleName().toStdString(),
                      label(c.choice));
        }
        if (c.choice == HoldKeyChoice::fn) {
            // Together with the check above, this ties label(HoldKeyChoice::fn) to the translated
            // text of that key.
            EXPECT_EQ(text("mac.home.hold.text"), veltan("mac.shortcuts.hold.fn"));
            shot("hold-fn");
        }
        if (c.choice == HoldKeyChoice::off) shot("hold-off");
    }
}

TEST_F(HomeViewTest, TheAccessibilityButtonAsksAndGoesWithinOneTrustPeriodOfTheGrant) {
    EXPECT_FALSE(shown("menu.allow_accessibility"));
    desktop->trusted = false;
    model->refreshAccessibilityTrust();
    ASSERT_TRUE(until([&] { return !model->accessibilityTrusted().value(); }));
    settle();
    ASSERT_TRUE(shown("menu.allow_accessibility"));
    shot("accessibility-missing");

    clickButton(homeControl("menu.allow_accessibility"),
                [&] { return desktop->trustRequests == 1; });
    // The size is asserted first because front() on an empty vector is undefined. One click must
    // open one pane, not one for each notice.
    ASSERT_EQ(desktop->panesOpened.size(), 1u);
    EXPECT_EQ(desktop->panesOpened.front(), SettingsPane::accessibility);

    // Granted in the desktop's settings; nothing happens in the window.
    desktop->trusted = true;
    // kTrustInterval is in seconds and the clock takes milliseconds, so an interval of 1.5 would
    // advance it by 1500. There is no refreshAccessibilityTrust() here: the model has to notice
    // the grant by its own timer.
    clock->advance(std::chrono::milliseconds(static_cast<int>(AppModel::kTrustInterval * 1000)));
    ASSERT_TRUE(until([&] { return model->accessibilityTrusted().value(); }));
    settle();
    EXPECT_FALSE(shown("menu.allow_accessibility"));
}

TEST_F(HomeViewTest, AFailedRegistrationShowsInOrangeUntilARetryInTheSettingsSucceeds) {
    EXPECT_FALSE(shown("mac.shortcuts.error"));
    // The refusal has to be in place before registerHotKeys(), so that this attempt runs into it.
    // It names only the polish shortcut, so a single refused combination is enough for the error.
    desktop->refused.insert({AppModel::kPolishKeyCode, AppModel::kPolishModifiers});
    model->registerHotKeys();
    settle();
    ASSERT_TRUE(shown("mac.shortcuts.error"));
    EXPECT_EQ(text("mac.shortcuts.error"), veltan("mac.shortcuts.unavailable"));
    auto* error = qobject_cast<QLabel*>(homeControl("mac.shortcuts.error"));
    const QColor orange = error->palette().color(QPalette::WindowText);
    // The colour is judged by its channels, not by an exact shade: red must exceed blue by more
    // than 100 and also exceed green. A grey such as 200, 200, 200 fails both checks.
    EXPECT_GT(orange.red(), orange.blue() + 100);
    EXPECT_GT(orange.red(), orange.green());
    shot("shortcut-error");

    ShortcutSettingsView* settings = openShortcuts();
    ASSERT_NE(settings, nullptr);
    // The refusal is lifted before the click; otherwise the retry would be refused again and the
    // error would stay set.
    desktop->refused.clear();
    clickButton(settings->findChild<QPushButton*>("mac.shortcuts.retry"),
                [&] { return !model->shortcutError().value(); });
    goBack();
    EXPECT_FALSE(shown("mac.shortcuts.error"));
}

TEST_F(HomeViewTest, AShortcutChangedInTheSettingsShowsOnTheCardOnReturn) {
    EXPECT_EQ(text("mac.home.toggle"), "Ctrl+Shift+Space");
    ShortcutSettingsView* settings = openShortcuts();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(detail()->title().toStdString(), veltan("mac.shortcuts.title"));
    auto* toggle = settings->findChild<QComboBox*>("mac.shortcuts.toggle");
    toggle->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which Qt sends only for a user's choice, so the
    // signal is sent by hand.
    Q_EMIT toggle->activated(1);
    settle();
    ASSERT_EQ(model->toggleChoice().value(), ToggleShortcutChoice::commandShift);
    shot("shortcuts");
    goBack();
    EXPECT_EQ(text("mac.home.toggle"), "Shift+Super+Space");
    shot("toggle-changed");
}

TEST_F(HomeViewTest, TheHowToLinkPushesTheGuideTheHowToWindowShows) {
    clickButton(homeControl("help.howto"), [&] { return detail()->depth() == 2; });
    QWidget* guide = detail()->top();
    EXPECT_EQ(detail()->title().toStdString(), appText("help.howto"));
    // Counting the matches also catches a section that was built twice, which findChild would not
    // notice.
    EXPECT_EQ(guide->findChildren<QWidget*>("mac.shortcuts.helpView").size(), 1);
    EXPECT_EQ(guide->findChildren<QWidget*>("howto.section").size(), 1);
    shot("howto");

    // The pushed guide is still on the stack while the window is open, so each search starts from
    // its own widget to keep the two copies apart.
    windows_->open("howto");
    QWidget* window = windows_->window("howto");
    EXPECT_EQ(window->findChildren<QWidget*>("mac.shortcuts.helpView").size(), 1);
    EXPECT_EQ(window->findChildren<QWidget*>("howto.section").size(), 1);
    goBack();
    EXPECT_NE(home(), nullptr);
}

TEST_F(HomeViewTest, TheTimeSavedIsReadAgainWhenTheScreenComesBack) {
    EXPECT_FALSE(shown("usage.summary"));
    std::shared_ptr<DovraAccount> account = session->account().value();
    ASSERT_NE(account, nullptr);
    // The duration is given in milliseconds and the text below is made from seconds: 90'000 / 1000
    // = 90.
    ASSERT_TRUE(account->timeSavedService()->record("entry-1", 90'000, "a few words dictated",
                                                    {"en-US"}, "dictation"));
    // The summary is read in the pool when the screen is shown, not at every model notice.
    openShortcuts();
    goBack();
    ASSERT_TRUE(settleUntil([&] { return shown("usage.summary"); }));
    EXPECT_EQ(text("usage.time_dictated.value"), usageDurationText(90));
}

}  // namespace
}  // namespace dovra::test
