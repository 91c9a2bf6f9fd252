// The installed program as a user starts it from the application menu: `PREFIX/bin/dovra-voice`
// on a private desktop (X server, session bus, openbox, accessibility bus, an unlocked keyring)
// with an XEmbed tray host (trayer), and no DOVRA_* variable, so everything it finds it finds
// from its own location. Its icon must dock in the tray; its embedded service must run as its
// child from `PREFIX/libexec/dovra-voice`; its texts must load: the tray menu's first item
// ("Sign In…" while signed out), chosen through XTest, opens the sign-in window, whose title
// is read over AT-SPI (Qt's tray menus are not on the accessibility bus, its windows are); and
// SIGTERM must end it cleanly, its service with it.
//
// Each stage prints its name; a failed one prints what it waited for, what it saw last and the
// program's error output, and the run exits with 1. scripts/install-check runs it.

#include "foundation/Localization.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ProcessTable.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with other headers.
#include "tests/support/desktop/DesktopDriving.hpp"

#include <X11/Xatom.h>

namespace dovra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct StageFailure {
    std::string message;
    std::string awaited;
    std::string lastSeen;
};

volatile std::sig_atomic_t interrupted = 0;

bool waitFor(const std::function<bool()>& probe, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = 100ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (interrupted != 0) {
            throw StageFailure{"interrupted", "the stage to finish", "a signal to stop"};
        }
        if (probe()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

[[noreturn]] void fail(std::string message, std::string awaited, std::string seen) {
    throw StageFailure{std::move(message), std::move(awaited), std::move(seen)};
}

fs::path executableOf(pid_t pid) {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? fs::path() : path;
}

// Whether process `pid` has a listening TCP socket: the stand-in listens before it tells the
// program its port, and the program's menu offers signing in once it knows it.
bool listening(pid_t pid) {
    const fs::path process = "/proc/" + std::to_string(pid);
    std::vector<std::string> sockets;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(process / "fd", error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        if (!unreadable && target.rfind("socket:[", 0) == 0) {
            sockets.push_back(target.substr(8, target.size() - 9));
        }
    }
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(process / table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            if (state == "0A" && std::find(sockets.begin(), sockets.end(), inode) != sockets.end())
                return true;
        }
    }
    return false;
}

// Alive and not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The window of process `pid` that a tray host has embedded: an XEmbed client (it has
// _XEMBED_INFO) mapped inside another window rather than at the top.
class TrayLook {
public:
    explicit TrayLook(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    }
    ~TrayLook() { XCloseDisplay(display_); }
    TrayLook(const TrayLook&) = delete;
    TrayLook& operator=(const TrayLook&) = delete;

    // The middle of the docked icon in screen coordinates.
    std::optional<std::pair<int, int>> dockedIcon(pid_t pid) {
        const Window root = DefaultRootWindow(display_);
        std::optional<std::pair<int, int>> found;
        search(root, root, pid, found);
        return found;
    }

    void moveTo(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XSync(display_, False);
    }

    void rightClick(int x, int y) {
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 3, True, CurrentTime);
        XTestFakeButtonEvent(display_, 3, False, CurrentTime);
        XSync(display_, False);
    }

private:
    void search(Window window, Window root, pid_t pid, std::optional<std::pair<int, int>>& found) {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &rootReturn, &parent, &children, &count)) return;
        if (window != root && parent != root && property(window, "_NET_WM_PID") == pid &&
            hasProperty(window, "_XEMBED_INFO")) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, window, &attributes) &&
                attributes.map_state == IsViewable && attributes.width > 0) {
                int x = 0;
                int y = 0;
                Window child = 0;
                XTranslateCoordinates(display_, window, root, attributes.width / 2,
                                      attributes.height / 2, &x, &y, &child);
                found = std::make_pair(x, y);
            }
        }
        for (unsigned int i = 0; i < count && !found; ++i) search(children[i], root, pid, found);
        if (children != nullptr) XFree(children);
    }

    bool hasProperty(Window window, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool has =
            XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 2, False,
                               AnyPropertyType, &type, &format, &items, &after, &data) == Success &&
            type != 0;
        if (data != nullptr) XFree(data);
        return has;
    }

    pid_t property(Window window, const char* name) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        pid_t value = 0;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, name, False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
            items == 1 && format == 32) {
            value = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    Display* display_;
};

class Check {
public:
    Check(fs::path prefix, fs::path output)
        : prefix_(std::move(prefix)), output_(std::move(output)) {}
    ~Check() {
        if (program_) program_->stop(10s);
    }

    int run() {
        try {
            desktopStage();
            startStage();
            dockStage();
            serviceStage();
            textsStage();
            quitStage();
        } catch (const StageFailure& failure) {
            report(failure);
            return 1;
        } catch (const std::exception& failure) {
            report({failure.what(), "the stage to finish", "an error of the check itself"});
            return 1;
        }
        std::cout << "install-check: the installed program passed\n";
        return 0;
    }

private:
    void stage(const std::string& name) {
        stage_ = name;
        std::cout << "install-check: " << name << std::endl;
    }

    void report(const StageFailure& failure) {
        std::cout << "install-check: FAILED in stage '" << stage_ << "'\n"
                  << failure.message << "\n"
                  << "  awaited:   " << failure.awaited << "\n"
                  << "  last seen: " << failure.lastSeen << "\n"
                  << "  the program's error output:\n";
        std::ifstream errors(errorFile());
        std::string line;
        bool any = false;
        while (std::getline(errors, line)) {
            std::cout << "    " << line << "\n";
            any = true;
        }
        if (!any) std::cout << "    (none)\n";
        screenshot("failed");
        std::cout.flush();
    }

    fs::path errorFile() const { return output_ / "program-errors.txt"; }

    void requireProgram(const std::string& message, const std::string& awaited) {
        if (program_ && program_->waitForExit(0ms)) {
            fail(message, awaited, "the program ended: " + describeWaitStatus(program_->stop()));
        }
    }

    // The whole screen as a PNG in the output folder, for a person to look at.
    void screenshot(const std::string& name) {
        if (!desktop_) return;
        ChildProcess shot("import", {"-window", "root", (output_ / (name + ".png")).string()},
                          desktop_->environment());
        shot.closeStdin();
        if (!shot.waitForExit(20s)) shot.stop(2s);
    }

    void desktopStage() {
        stage("desktop");
        desktop_ = std::make_unique<PrivateDesktop>(
            PrivateDesktop::Options{.screen = "1024x768x24", .session = true});
        const fs::path password = desktop_->home() / "keyring-password";
        std::ofstream(password) << "pw";
        keyring_ = desktop_->start(
            "/bin/sh",
            {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
             password.string()});
        if (!waitFor([] { return nameHasOwner("org.freedesktop.secrets"); }, 30s)) {
            fail("desktop: no Secret Service", "org.freedesktop.secrets on the session bus",
                 "not on the bus");
        }
        if (!waitFor(switchAccessibilityOn, 30s, 500ms)) {
            fail("desktop: no accessibility bus", "org.a11y.Bus to take IsEnabled", "no answer");
        }
        atspi_init();
        tray_ = desktop_->start("trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                           "request", "--height", "32", "--SetDockType", "true"});
        look_ = std::make_unique<TrayLook>(desktop_->displayName());
        user_ = std::make_unique<User>(desktop_->displayName());
    }

    void startStage() {
        stage("start");
        const fs::path program = prefix_ / "bin" / "dovra-voice";
        if (!fs::exists(program)) fail("start: not installed", program.string(), "no such file");
        // The environment a desktop session gives: nothing of the build or the tests.
        std::vector<std::string> environment;
        for (const std::string& entry : desktop_->environment({"QT_QPA_PLATFORM=xcb"})) {
            if (entry.rfind("DOVRA_", 0) == 0 || entry.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
                entry.rfind("ASAN_", 0) == 0 || entry.rfind("LSAN_", 0) == 0 ||
                entry.rfind("UBSAN_", 0) == 0) {
                continue;
            }
            environment.push_back(entry);
        }
        program_ = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec \"$0\" 2>\"$1\"", program.string(),
                                     errorFile().string()},
            environment, ChildProcess::Group::own);
    }

    void dockStage() {
        stage("dock");
        const bool docked = waitFor(
            [&] {
                if (program_->waitForExit(0ms)) return true;
                icon_ = look_->dockedIcon(program_->pid());
                return icon_.has_value();
            },
            60s, 200ms);
        requireProgram("dock: the program ended", "its icon in the tray host");
        if (!docked) {
            fail("dock: no icon in the tray after 60 s",
                 "an XEmbed window of the program inside trayer's", "none embedded");
        }
    }

    void serviceStage() {
        stage("service");
        const fs::path expected =
            fs::weakly_canonical(prefix_ / "libexec" / "dovra-voice" / "dovra-standin");
        std::string seen = "no child process";
        const bool started = waitFor(
            [&] {
                for (const test::ProcessStat& stat : test::childrenOf(program_->pid())) {
                    const pid_t child = stat.pid;
                    const fs::path executable = executableOf(child);
                    seen = "a child running " + executable.string();
                    if (executable == expected) {
                        service_ = child;
                        return true;
                    }
                }
                return false;
            },
            30s, 200ms);
        requireProgram("service: the program ended", expected.string());
        if (!started) fail("service: no stand-in from the install", expected.string(), seen);
        if (!waitFor([&] { return listening(service_); }, 60s, 200ms)) {
            fail("service: the stand-in does not listen", "a listening TCP socket",
                 running(service_) ? "none" : "the stand-in ended");
        }
        // The program reads the port from the stand-in's first line and then builds its model.
        std::this_thread::sleep_for(2s);
    }

    void textsStage() {
        stage("texts");
        const std::string title = l10n::text("window.signin", l10n::kAppDefaultTable);
        if (title.empty() || title == "window.signin") {
            fail("texts: the check's own tables have no sign-in title", "a text", title);
        }
        std::string seen = "no window of the program";
        bool shown = false;
        // The menu shows a moment after the click; Down then selects its first item, which is
        // "Sign In…" while signed out. A click that lands while a window is closing is lost, so
        // the user tries again.
        for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
            look_->rightClick(icon_->first, icon_->second);
            // Away from the menu, which may open under the pointer: a hovered item would be the
            // one the keys start from.
            look_->moveTo(5, 700);
            std::this_thread::sleep_for(1500ms);
            screenshot("menu");
            user_->tap(XK_Down);
            user_->tap(XK_Return);
            shown = waitFor(
                [&] {
                    if (program_->waitForExit(0ms)) return true;
                    Accessible frame = showingControl(program_->pid(), title);
                    if (frame) return true;
                    seen = showingLabels(program_->pid());
                    return false;
                },
                10s, 200ms);
            requireProgram("texts: the program ended", "the sign-in window");
        }
        screenshot("sign-in");
        if (!shown) {
            fail("texts: the tray menu's first item opened no sign-in window",
                 "a showing window titled \"" + title + "\"", seen);
        }
    }

    void quitStage() {
        stage("quit");
        program_->sendSignal(SIGTERM);
        const std::optional<int> status = program_->waitForExit(20s);
        if (!status) fail("quit: SIGTERM did not end the program", "its exit", "still running");
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            fail("quit: the program did not end cleanly", "exit status 0",
                 describeWaitStatus(*status));
        }
        if (!waitFor([&] { return !running(service_); }, 15s)) {
            fail("quit: the stand-in outlived the program", "it to end",
                 "process " + std::to_string(service_) + " still running");
        }
    }

    fs::path prefix_;
    fs::path output_;
    std::string stage_;
    std::unique_ptr<PrivateDesktop> desktop_;
    std::unique_ptr<ChildProcess> keyring_;
    std::unique_ptr<ChildProcess> tray_;
    std::unique_ptr<TrayLook> look_;
    std::unique_ptr<User> user_;
    std::unique_ptr<ChildProcess> program_;
    std::optional<std::pair<int, int>> icon_;
    pid_t service_ = 0;
};

}  // namespace
}  // namespace dovra::test

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PREFIX OUTPUT\n"
                  << "  Starts PREFIX/bin/dovra-voice on a private desktop with a tray host and\n"
                  << "  checks its icon, its service, its texts and its exit; screenshots go to\n"
                  << "  OUTPUT.\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        std::signal(stop, [](int) { dovra::test::interrupted = 1; });
    }
    const std::filesystem::path output = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(output);
    dovra::test::Check check(std::filesystem::absolute(argv[1]), output);
    return check.run();
}
