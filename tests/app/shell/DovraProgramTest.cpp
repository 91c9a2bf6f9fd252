#include "tests/support/desktop/GuiTest.hpp"

#include "foundation/Localization.hpp"
#include "shell/DovraProgram.hpp"
#include "shell/ShellWindows.hpp"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gmock/gmock.h>

namespace dovra {
namespace {

using testing::GuiTest;

// Finds the item by its translated title and gives null when the menu has none at the moment. The
// pointer is good only until the menu is next rebuilt, so it is looked up anew for each use.
QAction* quitAction(QMenu& menu) {
    const QString title = QString::fromStdString(l10n::text("menu.quit", l10n::kAppDefaultTable));
    for (QAction* action : menu.actions()) {
        if (action->text() == title) {
            return action;
        }
    }
    return nullptr;
}

// Only a visible label whose whole text matches counts; a hidden one or a longer text holding the
// message does not.
bool showsText(QWidget& window, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == wanted) {
            return true;
        }
    }
    return false;
}

class DovraProgramTest : public GuiTest {
protected:
    // A named service: no stand-in is started.
    static DovraProgram::Options remote() {
        DovraProgram::Options options;
        options.apiBase = "http://127.0.0.1:9";
        return options;
    }
};

TEST_F(DovraProgramTest, QuitFromTheMenuEndsTheEventLoopCleanly) {
    DovraProgram app(remote());
    app.start();
    EXPECT_EQ(app.serviceBase(), "http://127.0.0.1:9");
    ASSERT_NE(quitAction(app.menu()), nullptr);
    // The menu is rebuilt as the model starts; the item is looked up when it is chosen.
    QTimer::singleShot(0, &app.menu(), [&app] {
        if (QAction* quit = quitAction(app.menu())) quit->trigger();
    });
    // Returns only if the quit item really ended the loop, and 0 is the code of an orderly exit.
    EXPECT_EQ(runEventLoop(), 0);
}

TEST_F(DovraProgramTest, WithoutATrayTheMainWindowCarriesTheMenuAndClosingItQuits) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop has a tray";
    }
    DovraProgram app(remote());
    app.start();
    // The service is named, so the model and its windows exist at once.
    EXPECT_EQ(app.fallbackWindow(), nullptr);
    ASSERT_NE(app.windows(), nullptr);
    auto* window = qobject_cast<QMainWindow*>(app.windows()->window("main"));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    const QList<QAction*> bar = window->menuBar()->actions();
    ASSERT_EQ(bar.size(), 1);
    // The very same menu object, not a copy, so a rebuild shows in the bar as well.
    EXPECT_EQ(bar.front()->menu(), &app.menu());
    EXPECT_NE(quitAction(app.menu()), nullptr);

    QTimer::singleShot(0, window, [window] { window->close(); });
    EXPECT_EQ(runEventLoop(), 0);
}

TEST_F(DovraProgramTest, AStandInThatCannotStartIsToldInTheWindowAndTheProgramStaysUp) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop has a tray; the message goes to the tray";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DovraProgram::Options options;
    // Inside a fresh temporary folder, so no program can exist under this path.
    options.standinProgram = dir.filePath("no-such-standin").toStdString();
    options.standinStateDir = dir.filePath("standin").toStdString();
    DovraProgram app(options);
    app.start();

    const std::string message =
        l10n::textFormat("app.standin_failed", l10n::kAppTable, {options.standinProgram});
    QWidget* window = app.fallbackWindow();
    ASSERT_NE(window, nullptr);
    // The failure arrives through the event loop, so the window may exist before its message does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return showsText(*window, message); }, 60000));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(app.serviceBase(), "");
}

}  // namespace
}  // namespace dovra
