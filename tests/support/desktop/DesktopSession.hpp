#pragma once

#include "desktop/AccessibleRef.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QApplication>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace dovra::test {
class ChildProcess;
}

namespace dovra::testing {

// The insertion tests' desktop: a private desktop with its session (see PrivateDesktop), the
// accessibility switch on, a Qt application on that display and the field window.
class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Sends one command to the field window and answers its one-line reply; the event loop
    // runs meanwhile, so this process can serve the clipboard.
    std::string command(const std::string& line);
    // Focuses a field ("line", "other", "text", "secret") and waits until the desktop agrees.
    void focus(const std::string& field);
    // The field's text and its caret, as the window itself reports them (UTF-16 units).
    struct FieldState {
        std::string value;
        int caret = 0;
        int selectionStart = 0;
        int selectionLength = 0;
        bool operator==(const FieldState&) const = default;
    };
    FieldState field(const std::string& name);
    void setField(const std::string& name, const std::string& value);

    // One clipboard format as another client reads it (xclip), the event loop running.
    std::optional<std::string> clipboard(const std::string& format);

    pid_t windowPid() const;

    // Starts a terminal (sakura) running `shellCommand` and waits until its window is in front.
    pid_t startTerminal(const std::string& shellCommand);
    std::filesystem::path home() const { return desktop_.home(); }

private:
    // Declared in the order of starting; stopped the other way round.
    test::PrivateDesktop desktop_;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<test::ChildProcess> window_;
    std::unique_ptr<test::ChildProcess> terminal_;
};

// The element's accessible name; empty for a null element or one without a name.
std::string accessibleName(const AccessibleRef& element);

// Runs the event loop until `condition` holds or the limit passes.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs the event loop for a while (a required interval, not a wait for a condition).
void pumpFor(std::chrono::milliseconds duration);

}  // namespace dovra::testing
