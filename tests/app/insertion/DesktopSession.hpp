#pragma once

#include <QApplication>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra::testing {

// A child process started by pid, optionally with pipes to its standard input and output.
struct Child {
    pid_t pid = -1;
    int input = -1;   // write end of its standard input
    int output = -1;  // read end of its standard output
};

// A private desktop for one test process: Xvfb on a free display, a session bus with a
// temporary home and XDG folders (so the accessibility bus is activated inside it), openbox,
// the accessibility switch on, a Qt application on that display and the field window. Every
// process it starts is stopped by its pid.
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

    pid_t windowPid() const { return window_.pid; }

    // Starts a terminal (sakura) running `shellCommand` and waits until its window is in front.
    pid_t startTerminal(const std::string& shellCommand);
    const std::filesystem::path& home() const { return home_; }

private:
    void start();
    void shutDown();
    Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                bool pipes, int extraFd = -1);
    void stop(Child& child);

    std::filesystem::path home_;
    Child xvfb_;
    Child bus_;
    Child openbox_;
    Child window_;
    Child terminal_;
    pid_t a11yLauncher_ = -1;
    std::unique_ptr<QApplication> app_;
    std::string pending_;
};

// Runs the event loop until `condition` holds or the limit passes.
bool pumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
// Runs the event loop for a while (a required interval, not a wait for a condition).
void pumpFor(std::chrono::milliseconds duration);

}  // namespace dovra::testing
