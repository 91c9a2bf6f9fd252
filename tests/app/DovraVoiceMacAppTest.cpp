#include "GuiTest.hpp"

#include "foundation/Localization.hpp"
#include "shell/DovraVoiceMacApp.hpp"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gmock/gmock.h>

namespace dovra {
namespace {

using testing::GuiTest;

// Finds the item by its localised title among the menu's own actions, not those of submenus; null
// when there is none.
QAction* quitAction(QMenu& menu) {
    const QString title = QString::fromStdString(l10n::text("menu.quit", l10n::kAppDefaultTable));
    for (QAction* action : menu.actions()) {
        if (action->text() == title) {
            return action;
        }
    }
    return nullptr;
}

// The label must be visible and its whole text must match; a longer text that contains the wanted
// one does not count.
bool showsText(QWidget& window, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == wanted) {
            return true;
        }
    }
    return false;
}

class DovraVoiceMacAppTest : public GuiTest {
protected:
    // A named service: no stand-in is started.
    static DovraVoiceMacApp::Options remote() {
        DovraVoiceMacApp::Options options;
        options.apiBase = "http://127.0.0.1:9";
        return options;
    }
};

TEST_F(DovraVoiceMacAppTest, QuitFromTheMenuEndsTheEventLoopCleanly) {
    DovraVoiceMacApp app(remote());
    app.start();
    EXPECT_EQ(app.serviceBase(), "http://127.0.0.1:9");
    ASSERT_NE(quitAction(app.menu()), nullptr);
    // The menu is rebuilt as the model starts; the item is looked up when it is chosen.
    QTimer::singleShot(0, &app.menu(), [&app] {
        if (QAction* quit = quitAction(app.menu())) quit->trigger();
    });
    EXPECT_EQ(runEventLoop(), 0);
}

TEST_F(DovraVoiceMacAppTest, WithoutATrayAWindowStaysReachableAndItsQuitButtonQuits) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop has a tray";
    }
    DovraVoiceMacApp app(remote());
    app.start();
    QWidget* window = app.fallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), l10n::text("window.main", l10n::kAppTable));
    EXPECT_TRUE(showsText(*window, l10n::text("app.no_tray", l10n::kAppTable)));

    QPushButton* quit = nullptr;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        if (button->text().toStdString() == l10n::text("menu.quit", l10n::kAppDefaultTable)) {
            quit = button;
        }
    }
    ASSERT_NE(quit, nullptr);
    // The zero timer puts the click inside the running loop, not before it starts.
    QTimer::singleShot(0, quit, [quit] { quit->click(); });
    EXPECT_EQ(runEventLoop(), 0);
}

TEST_F(DovraVoiceMacAppTest, AStandInThatCannotStartIsToldInTheWindowAndTheProgramStaysUp) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop has a tray; the message goes to the tray";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DovraVoiceMacApp::Options options;
    // A path in a fresh temporary folder, so there is no program to start.
    options.standinProgram = dir.filePath("no-such-standin").toStdString();
    options.standinStateDir = dir.filePath("standin").toStdString();
    DovraVoiceMacApp app(options);
    app.start();

    const std::string message =
        l10n::textFormat("app.standin_failed", l10n::kAppTable, {options.standinProgram});
    QWidget* window = app.fallbackWindow();
    ASSERT_NE(window, nullptr);
    // The failure may be reported only after start returns, so this keeps processing events until
    // the message shows, for up to 60 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return showsText(*window, message); }, 60000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(app.serviceBase(), "");
}

}  // namespace
}  // namespace dovra
