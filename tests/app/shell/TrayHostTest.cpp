// The tray item for real: an XEmbed tray host (trayer) on a private X server, the program's
// tray icon docked in it, and its menu opened by a right click played through XTest.

// Google Test, Qt and our headers come before Xlib, whose macros (None, Bool, Status) break them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/AuthError.hpp"
#include "auth/DovraSession.hpp"
#include "foundation/Localization.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/Task.hpp"
#include "foundation/Uuid.hpp"
#include "model/AppModel.hpp"
#include "model/MainSection.hpp"
#include "shell/DovraProgram.hpp"
#include "shell/ShellWindows.hpp"
#include "tests/keychain/SecretServiceSandbox.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinProcess.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovra::test {
namespace {

// This process's environment pointed at the test's display and folders, put back afterwards.
class EnvironmentOverride {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvironmentOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::string> visibleTexts(const QMenu& menu) {
    std::vector<std::string> texts;
    for (const QAction* action : menu.actions()) {
        if (action->isVisible() && !action->isSeparator()) {
            texts.push_back(action->text().toStdString());
        }
    }
    return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class TrayHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Before anything of Qt: the private bus forks a watcher process, which must not inherit
        // Qt's bus thread (its exit would wait for that thread forever).
        secrets_ = std::make_unique<SecretServiceSandbox>(SecretServiceSandbox::Provider::keyring);
        environment_.set("HOME", home_.path().string());
        environment_.set("XDG_CONFIG_HOME", (home_ / "config").string());
        environment_.set("XDG_DATA_HOME", (home_ / "data").string());
        environment_.set("XDG_CACHE_HOME", (home_ / "cache").string());
        environment_.set("DISPLAY", desktop_.displayName());
        environment_.set("QT_QPA_PLATFORM", "xcb");
        // The tray host is XEmbed's; nothing on this bus offers the newer tray protocol.
        tray_ = desktop_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                          "request", "--height", "32", "--SetDockType", "true"});
        static int argc = 1;
        static char name[] = "test_app_tray";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
        user_ = XOpenDisplay(desktop_.displayName().c_str());
        ASSERT_NE(user_, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30000))
            << "trayer never took the tray selection";
    }

    void TearDown() override {
        if (user_) XCloseDisplay(user_);
        application_.reset();
        secrets_.reset();
    }

    // Right-clicks the middle of the docked icon and waits for the menu to show.
    void openMenuByClick(DovraProgram& app) {
        // The icon is a window the host has reparented into its own; only the X server knows
        // where that put it on the screen.
        QPoint middle;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const std::optional<QPoint> place = dockedIconMiddle();
                if (place) middle = *place;
                return place.has_value();
            },
            30000))
            << "the icon never docked in the tray host";
        // A press that lands while the pointer is still passing back from a window just closed
        // (the start-up alert) opens the menu and loses it at once; the user clicks again.
        for (int attempt = 0; attempt < 3 && !app.menu().isVisible(); ++attempt) {
            XTestFakeMotionEvent(user_, -1, middle.x(), middle.y(), CurrentTime);
            XTestFakeButtonEvent(user_, 3, True, CurrentTime);
            XTestFakeButtonEvent(user_, 3, False, CurrentTime);
            XFlush(user_);
            // A click the menu missed is made again below.
            static_cast<void>(QTest::qWaitFor([&] { return app.menu().isVisible(); }, 5000));
        }
        ASSERT_TRUE(app.menu().isVisible()) << "right clicks on the icon opened no menu";
    }

    // The middle of the icon's window in root coordinates, once it sits inside another window.
    std::optional<QPoint> dockedIconMiddle() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (std::string(widget->metaObject()->className()) != "QSystemTrayIconSys") continue;
            const auto id = static_cast<Window>(widget->winId());
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(user_, id, &root, &parent, &children, &count)) return std::nullopt;
            if (children) XFree(children);
            if (parent == root) return std::nullopt;  // not embedded yet
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(user_, id, &attributes) || attributes.map_state != IsViewable)
                return std::nullopt;
            int x = 0;
            int y = 0;
            Window child = 0;
            XTranslateCoordinates(user_, id, root, attributes.width / 2, attributes.height / 2, &x,
                                  &y, &child);
            return QPoint(x, y);
        }
        return std::nullopt;
    }

    // With no accessibility bus the program is not trusted, and says so once at start; that
    // alert would take the pointer from the first menu, so it is answered first.
    void answerStartAlert() {
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                        alert = box;
                }
                return alert != nullptr;
            },
            30000));
        alert->reject();
    }

    // Signs a new user up and in through the program's session; the user's e-mail address.
    std::string signUpAndIn(DovraProgram& app) {
        const std::string email = "tray-" + newUuidLowercase() + "@example.com";
        std::optional<std::string> outcome;
        MainTaskHandle signUp =
            spawnMain(*app.mainQueue(),
                      [](std::shared_ptr<DovraSession> session, std::string email,
                         std::optional<std::string>* outcome) -> Task<void> {
                          try {
                              co_await session->signUp(email, "a-password-for-the-tray");
                              co_await session->signIn(email, "a-password-for-the-tray");
                              *outcome = "";
                          } catch (const AuthError& failure) {
                              *outcome = failure.code + ": " + failure.message;
                          } catch (const std::exception& failure) {
                              *outcome = failure.what();
                          }
                      }(app.model()->session(), email, &outcome));
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 60000))
            << "sign-up did not finish";
        EXPECT_EQ(outcome.value_or("unfinished"), "");
        return email;
    }

    // The embedded stand-in, as a user's program starts it: its accounts count as verified.
    DovraProgram::Options embedded() {
        DovraProgram::Options options;
        options.standinProgram = StandinProcess::binaryPath().string();
        options.standinStateDir = (home_ / "standin").string();
        return options;
    }

    void closeMenu(DovraProgram& app) {
        app.menu().hide();
        QTest::qWait(50);
    }

    ScratchFolder home_;
    EnvironmentOverride environment_;
    std::unique_ptr<SecretServiceSandbox> secrets_;
    PrivateDesktop desktop_;
    std::unique_ptr<ChildProcess> tray_;
    std::unique_ptr<QApplication> application_;
    Display* user_ = nullptr;
};

// Every screen of the table, made as a label named after it; how often each was made is counted.
class CountedScreens {
public:
    SectionScreens table() {
        SectionScreens screens;
        screens.signInForm = [this](QWidget* parent, const std::shared_ptr<DovraSession>&,
                                    const ScreenContext&,
                                    std::function<void()>) { return made("signInForm", parent); };
        screens.home = [this](QWidget* parent, const std::shared_ptr<AppModel>&,
                              const std::shared_ptr<DovraAccount>&,
                              const ScreenContext&) { return made("home", parent); };
        screens.recordings = [this](QWidget* parent, const std::shared_ptr<DovraAccount>&,
                                    const ScreenContext&) { return made("recordings", parent); };
        screens.history.make = [this](QWidget* parent, const SectionScreens::HistoryInputs&,
                                      const ScreenContext&) { return made("history", parent); };
        screens.history.update = [](QWidget*, const SectionScreens::HistoryInputs&) {};
        screens.dictionary = [this](QWidget* parent, const std::shared_ptr<DovraAccount>&,
                                    const ScreenContext&) { return made("dictionary", parent); };
        screens.settings = [this](QWidget* parent, const std::shared_ptr<AppModel>&,
                                  const std::shared_ptr<DovraAccount>&,
                                  const ScreenContext&) { return made("settings", parent); };
        screens.voiceSettings = [this](QWidget* parent, const std::shared_ptr<DovraAccount>&,
                                       const ScreenContext&) {
            return made("voiceSettings", parent);
        };
        screens.accountDeletion = [this](QWidget* parent, const std::shared_ptr<AppModel>&,
                                         const ScreenContext&) {
            return made("accountDeletion", parent);
        };
        screens.howTo = [this](QWidget* parent, const ScreenContext&) {
            return made("howTo", parent);
        };
        return screens;
    }

    // The screens made so far, by name, each with how often.
    const std::map<std::string, int>& made() const { return made_; }

private:
    QWidget* made(const std::string& name, QWidget* parent) {
        ++made_[name];
        auto* label = new QLabel(QString::fromStdString(name), parent);
        label->setObjectName(QString::fromStdString("counted." + name));
        return label;
    }

    std::map<std::string, int> made_;
};

TEST_F(TrayHostTest, TheDockedIconOpensTheSignedOutMenuThenTheSignedInOne) {
    DovraProgram app(embedded());
    app.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.model() != nullptr; }, 60000))
        << "the embedded stand-in never gave its address";
    answerStartAlert();

    openMenuByClick(app);
    std::vector<std::string> texts = visibleTexts(app.menu());
    EXPECT_TRUE(contains(texts, l10n::text("menu.signin", l10n::kAppDefaultTable)));
    EXPECT_TRUE(contains(texts, l10n::text("menu.quit", l10n::kAppDefaultTable)));
    EXPECT_FALSE(contains(texts, l10n::text("menu.signout", l10n::kAppDefaultTable)));
    closeMenu(app);

    const std::string email = signUpAndIn(app);
    ASSERT_FALSE(HasFailure());

    openMenuByClick(app);
    texts = visibleTexts(app.menu());
    EXPECT_TRUE(contains(texts, email));
    EXPECT_TRUE(contains(texts, l10n::text("menu.signout", l10n::kAppDefaultTable)));
    EXPECT_TRUE(contains(texts, l10n::text("menu.history", l10n::kAppDefaultTable)));
    EXPECT_FALSE(contains(texts, l10n::text("menu.signin", l10n::kAppDefaultTable)));
    // Nothing else holds the toggle keys on this display.
    EXPECT_FALSE(contains(texts, l10n::text("mac.shortcuts.unavailable", l10n::kAppTable)));
    closeMenu(app);
}

// The tray program makes no window and no screen before the user opens it: none while it starts,
// signed out or in, each window on its first opening, and in the main window only the section
// shown (signed in, not the sign-in form it would show signed out).
TEST_F(TrayHostTest, WindowsAndScreensAreMadeWhenFirstShown) {
    CountedScreens screens;
    DovraProgram::Options options = embedded();
    options.screens = screens.table();
    DovraProgram app(options);
    app.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.model() != nullptr; }, 60000))
        << "the embedded stand-in never gave its address";
    answerStartAlert();
    signUpAndIn(app);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return app.model()->session()->account().value() != nullptr;
    })) << "the account never opened";
    // The account's first changes have reached the windows.
    QTest::qWait(200);

    ShellWindows& windows = *app.windows();
    for (const char* id : {"main", "signin", "history", "settings", "howto"}) {
        EXPECT_EQ(windows.window(id), nullptr) << id << " was made before it was opened";
    }
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        EXPECT_EQ(qobject_cast<QMainWindow*>(widget), nullptr);
    }
    EXPECT_THAT(screens.made(), ::testing::IsEmpty());

    app.perform(MenuAction::openMain);
    ASSERT_NE(windows.window("main"), nullptr);
    EXPECT_TRUE(windows.window("main")->isVisible());
    EXPECT_THAT(screens.made(), ::testing::ElementsAre(::testing::Pair("home", 1)));

    windows.select(MainSection::recordings);
    EXPECT_THAT(screens.made(), ::testing::ElementsAre(::testing::Pair("home", 1),
                                                       ::testing::Pair("recordings", 1)));

    app.perform(MenuAction::openSettings);
    app.perform(MenuAction::openHowTo);
    EXPECT_THAT(
        screens.made(),
        ::testing::ElementsAre(::testing::Pair("accountDeletion", 1), ::testing::Pair("home", 1),
                               ::testing::Pair("howTo", 1), ::testing::Pair("recordings", 1),
                               ::testing::Pair("voiceSettings", 1)));
    EXPECT_EQ(windows.window("history"), nullptr);
    EXPECT_EQ(windows.window("signin"), nullptr);
}

}  // namespace
}  // namespace dovra::test
