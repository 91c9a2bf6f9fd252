#pragma once

// One screen in a window of its own on a private desktop (X server, window manager, session bus
// with the accessibility bus on), over a real account signed in to the stand-in child. The test
// finds controls as a screen reader does, by accessible name (and role) over the accessibility
// bus, and clicks and types through XTest. Accessibility calls run on another thread while this
// one answers them: Qt's bridge replies on the main thread. Screenshots go to "screen-shots" in
// the test's working folder, to look at, never compared.

#include "tests/app/model/AppModelFixture.hpp"
#include "tests/support/desktop/DesktopLoop.hpp"
#include "tests/support/desktop/Screenshot.hpp"

#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/ReaderDesktop.hpp"
#include "ui/ScreenContext.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

// X11 last (through the desktop driving): its macros clash with Qt's headers. A test includes
// its Qt and screen headers before this file.
#include "tests/support/desktop/DesktopDriving.hpp"

namespace dovra::test {

class ScreenDesktopFixture : public AppModelFixture, public DesktopLoop {
protected:
    void runModelQueue() override { queue->runUntilIdle(); }
    void SetUp() override {
        // The accessibility bus is on before the first window, as with a screen reader.
        ASSERT_TRUE(switchAccessibilityOn());
        AppModelFixture::SetUp();
        if (IsSkipped()) return;
        reader_.startApplication("test_app_screens");
        user_ = std::make_unique<User>(reader_.desktop.displayName());
        startSignedIn();
        ASSERT_TRUE(account);
    }

    void TearDown() override {
        if (window_) delete window_;
        settle();
        user_.reset();
        reader_.pointer.reset();
        AppModelFixture::TearDown();
        reader_.app.reset();
    }

    ScreenContext context() { return ScreenContext{queue, clock, pool, {}}; }

    // Shows `screen` alone in a window of the given size.
    void host(QWidget* screen, int width, int height) {
        window_ = new QWidget();
        window_->setWindowTitle(screen->windowTitle());
        auto* layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
        screen->setParent(window_);
        layout->addWidget(screen);
        window_->resize(width, height);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
        settle();
    }

    // The showing control named `name` with `role`, inside the showing object named `within`
    // when given (a dialog, say); on the accessibility thread.
    static Accessible find(const std::string& name, AtspiRole role,
                           const std::optional<std::string>& within = std::nullopt) {
        Accessible application = applicationOf(getpid());
        if (!application) return nullptr;
        Accessible scope;
        AtspiAccessible* root = application.get();
        if (within) {
            // A window of that name: a button may carry the same text as the dialog it opens.
            walk(application.get(), [&](AtspiAccessible* node) {
                const AtspiRole kind = roleOf(node);
                if (kind != ATSPI_ROLE_DIALOG && kind != ATSPI_ROLE_ALERT &&
                    kind != ATSPI_ROLE_FRAME && kind != ATSPI_ROLE_WINDOW) {
                    return false;
                }
                if (nameOf(node) != *within || !hasState(node, ATSPI_STATE_SHOWING)) return false;
                scope.reset(node);
                return true;
            });
            if (!scope) return nullptr;
            root = scope.get();
        }
        Accessible found;
        walk(root, [&](AtspiAccessible* node) {
            if (nameOf(node) != name || !hasState(node, ATSPI_STATE_SHOWING)) return false;
            if (roleOf(node) != role) return false;
            found.reset(node);
            return true;
        });
        return found;
    }

    // Whether a showing control of that name and role is there now.
    bool showing(const std::string& name, AtspiRole role,
                 const std::optional<std::string>& within = std::nullopt) {
        return overAccessibility([&] { return static_cast<bool>(find(name, role, within)); });
    }

    // The user clicks the control, found by name and role, through the X server; then the
    // program runs until `done` holds.
    void click(const std::string& name, AtspiRole role, const std::function<bool()>& done,
               const std::optional<std::string>& within = std::nullopt) {
        const bool clicked = overAccessibility([&] {
            Accessible control = find(name, role, within);
            return control && user_->click(control.get());
        });
        ASSERT_TRUE(clicked) << "no showing control '" << name << "'";
        ASSERT_TRUE(settleUntil(done)) << "nothing came of clicking '" << name << "'";
    }
    void clickButton(const std::string& name, const std::function<bool()>& done,
                     const std::optional<std::string>& within = std::nullopt) {
        click(name, ATSPI_ROLE_PUSH_BUTTON, done, within);
    }

    // Clicks into a text field found by name, selects what it holds and types `text` (printable
    // ASCII) in its place, key by key.
    void typeInto(const std::string& name, const std::string& text,
                  const std::optional<std::string>& within = std::nullopt,
                  AtspiRole role = ATSPI_ROLE_TEXT) {
        const bool clicked = overAccessibility([&] {
            Accessible field = find(name, role, within);
            return field && user_->click(field.get());
        });
        ASSERT_TRUE(clicked) << "no showing field '" << name << "'";
        settleFor(std::chrono::milliseconds(100));
        selectAllAndType(text);
    }

    void selectAllAndType(const std::string& text) {
        user_->key(XK_Control_L, true);
        user_->tap(XK_a);
        user_->key(XK_Control_L, false);
        user_->tap(XK_BackSpace);
        user_->type(text);
        settleFor(std::chrono::milliseconds(150));
    }

    void settleFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            queue->runUntilIdle();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        settle();
    }

    QWidget* visibleTopLevel(const char* className) const {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->isVisible() && widget->inherits(className)) return widget;
        }
        return nullptr;
    }

    // Keeps what the screen shows now as "<test>-<name>.png".
    void shot(const std::string& name) {
        settleFor(std::chrono::milliseconds(100));
        keepTestScreenshot("screen-shots", name);
    }

    ReaderDesktop reader_;
    std::unique_ptr<User> user_;
    QWidget* window_ = nullptr;
};

}  // namespace dovra::test
