#pragma once

// Google Test, Qt and our headers come before Xlib, whose macros (None, Bool, Status) break them.
#include <gtest/gtest.h>

#include "desktop/X11InputConnection.hpp"
#include "shell/QtMainQueue.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace dovra::test {

// A fresh X server, the Qt event loop, our input connection to the server, and a second
// connection that plays the user's keyboard and mouse through XTest.
class DesktopKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_desktop_keys";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QCoreApplication>(argc, argv);
        queue_ = std::make_shared<QtMainQueue>();
        connection_ = X11InputConnection::open(queue_, desktop_.displayName());
        ASSERT_EQ(connection_->status(), DesktopInputStatus::ready);
        user_ = XOpenDisplay(desktop_.displayName().c_str());
        ASSERT_NE(user_, nullptr);
    }

    void TearDown() override {
        if (user_) {
            XCloseDisplay(user_);
        }
        connection_.reset();
        queue_.reset();
        app_.reset();
    }

    // Runs the event loop until `condition` holds; false when the generous limit passed.
    static bool pumpUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        QTimer tick;  // wakes the loop now and then to look at the condition
        tick.start(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // Everything posted so far has run.
    void flushMainQueue() {
        bool reached = false;
        queue_->post([&reached] { reached = true; });
        ASSERT_TRUE(pumpUntil([&] { return reached; }));
    }

    // Every request our connection sent has been carried out: the server has answered one
    // sent after them. A request only flushed may still wait behind another client's.
    bool serverCaughtUp() const {
        Display* display = connection_->display();
        return LastKnownRequestProcessed(display) + 1 == NextRequest(display);
    }

    unsigned keycode(KeySym keysym) const { return XKeysymToKeycode(user_, keysym); }

    void key(KeySym keysym, bool press) {
        XTestFakeKeyEvent(user_, keycode(keysym), press ? True : False, CurrentTime);
        XSync(user_, False);
    }

    void tap(KeySym keysym) {
        key(keysym, true);
        key(keysym, false);
    }

    void button(unsigned number) {
        XTestFakeButtonEvent(user_, number, True, CurrentTime);
        XTestFakeButtonEvent(user_, number, False, CurrentTime);
        XSync(user_, False);
    }

    PrivateDesktop desktop_{{.screen = "320x240x24"}};
    std::unique_ptr<QCoreApplication> app_;
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<X11InputConnection> connection_;
    Display* user_ = nullptr;
};

}  // namespace dovra::test
