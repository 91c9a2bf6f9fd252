#pragma once

// A private desktop with its session, joined by this process, for the tests that reach screens
// as a screen reader does: Qt on the desktop's X server with its accessibility bridge on, and
// a pointer that clicks through XTest.

#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PointerUser.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QApplication>

#include <memory>
#include <string>

namespace dovra::test {

class ReaderDesktop {
public:
    // The application, named `name`, and the pointer: after the fixture's own setup, which may
    // switch the accessibility bus on first, as a screen reader's user has it.
    void startApplication(const char* name) {
        name_ = name;
        argv_[0] = name_.data();
        app = std::make_unique<QApplication>(argc_, argv_);
        pointer = std::make_unique<PointerUser>(desktop.displayName());
    }

    PrivateDesktop desktop{{.screen = "1024x768x24", .session = true}};

private:
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    // GLib's shared bus connection, which dconf's settings would open, ends the process with
    // SIGTERM when the private session's bus goes at the end of the test.
    ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
    // Qt's own loop, not GLib's: the accessibility calls run their own connection on another
    // thread, and no loop here may take their answers.
    ScopedEnv noGlib_{"QT_NO_GLIB", "1"};
    ScopedEnv accessibility_{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"};
    // Qt keeps both for the application's life.
    int argc_ = 1;
    std::string name_;
    char* argv_[2] = {nullptr, nullptr};

public:
    std::unique_ptr<QApplication> app;
    std::unique_ptr<PointerUser> pointer;
};

}  // namespace dovra::test
