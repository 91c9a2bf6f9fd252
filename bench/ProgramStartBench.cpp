// The program's start time and idle memory against a minimal Qt tray program, on a private
// desktop with a real XEmbed tray host (trayer), a Secret Service and the accessibility bus.
//
// - start: from spawning the process to its tray icon docked in the host (a viewable window of
//   the process inside another window), for the release program (signed out, with its embedded
//   stand-in) and for the minimal tray program, alternating.
// - idle memory: the process's resident set once it has settled (four readings 0.25 s apart
//   within 1 %), signed out; and signed in with the recogniser's model loaded, after an account
//   is made and signed in through the program's form (no tray host then, so the main window
//   holds the form). The embedded stand-in is a process of its own and not counted.
//
// Goals: start under 0.5 s, idle under 80 MB; ratios against the minimal program.

#include "BenchSizes.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tests/support/PrivateDesktop.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

// Last: it brings Xlib, whose macros clash with other headers.
#include "tests/e2e/DesktopDriving.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dovra::test::ChildProcess;
using dovra::test::PrivateDesktop;

bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = 2ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The resident set of a process in bytes; 0 once it is gone.
double residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024.0;
    }
    return 0;
}

// The resident set once four readings 0.25 s apart agree within 1 % (at most 30 s).
double settledResident(pid_t pid) {
    std::vector<double> readings;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        readings.push_back(residentBytes(pid));
        if (readings.size() >= 4) {
            const auto last = readings.end() - 4;
            const auto [low, high] = std::minmax_element(last, readings.end());
            if (*low > 0 && (*high - *low) / *low < 0.01) return readings.back();
        }
        std::this_thread::sleep_for(250ms);
    }
    throw std::runtime_error("the resident set did not settle");
}

// Stops a child of this process that is no ChildProcess (orphans of a stopped program come to
// this process, the desktop's subreaper), by its pid.
void stopOrphansOf(pid_t group) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto end = text.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(text.substr(end + 1));
        char state = 0;
        pid_t parent = 0, processGroup = 0;
        if (!(fields >> state >> parent >> processGroup) || parent != ::getpid() ||
            processGroup != group) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 10s, 20ms)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
}

class Desktop {
public:
    Desktop() : desktop_({.screen = "1280x1024x24", .session = true}) {
        const fs::path password = desktop_.home() / "keyring-password";
        std::ofstream(password) << "pw";
        keyring_ = desktop_.start(
            "/bin/sh",
            {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
             password.string()});
        if (!pollUntil([] { return dovra::test::nameHasOwner("org.freedesktop.secrets"); }, 30s,
                       50ms))
            throw std::runtime_error("no Secret Service");
        // Trusted from the start, so no onboarding alert opens a window.
        if (!pollUntil(dovra::test::switchAccessibilityOn, 30s, 200ms))
            throw std::runtime_error("no accessibility bus");
        atspi_init();
        display_ = XOpenDisplay(desktop_.displayName().c_str());
        if (display_ == nullptr) throw std::runtime_error("no X connection");
        user_ = std::make_unique<dovra::test::User>(desktop_.displayName());
    }
    ~Desktop() {
        stopTray();
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    void startTray() {
        tray_ = desktop_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                          "request", "--height", "32", "--SetDockType", "true"});
        if (!pollUntil([&] { return traySelectionOwned(); }, 30s, 20ms))
            throw std::runtime_error("trayer never took the tray selection");
    }
    void stopTray() {
        if (!tray_) return;
        tray_->stop();
        tray_.reset();
        pollUntil([&] { return !traySelectionOwned(); }, 10s, 20ms);
    }

    std::unique_ptr<ChildProcess> launch(const std::string& program) {
        return std::make_unique<ChildProcess>(
            program, std::vector<std::string>{},
            desktop_.environment({"QT_QPA_PLATFORM=xcb", "DOVRA_LOG=error"}),
            ChildProcess::Group::own);
    }

    // Whether a window of process `pid` is viewable inside another window (docked).
    bool docked(pid_t pid) { return dockedBelow(DefaultRootWindow(display_), pid, 0); }

    dovra::test::User& user() { return *user_; }

private:
    bool traySelectionOwned() {
        const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
        return XGetSelectionOwner(display_, selection) != 0;
    }

    bool dockedBelow(Window window, pid_t pid, int depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned int i = 0; i < count && !found; ++i) {
            if (depth >= 1 && processOf(children[i]) == pid) {
                XWindowAttributes attributes{};
                found = XGetWindowAttributes(display_, children[i], &attributes) &&
                        attributes.map_state == IsViewable;
            }
            if (!found && depth < 6) found = dockedBelow(children[i], pid, depth + 1);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    pid_t processOf(Window window) {
        const Atom property = XInternAtom(display_, "_NET_WM_PID", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, AnyPropertyType, &type,
                               &format, &items, &after, &data) == Success &&
            items == 1 && format == 32) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
        return pid;
    }

    PrivateDesktop desktop_;
    std::unique_ptr<ChildProcess> keyring_;
    std::unique_ptr<ChildProcess> tray_;
    Display* display_ = nullptr;
    std::unique_ptr<dovra::test::User> user_;
};

struct Started {
    double startSeconds = 0;
    double residentBytes = 0;
};

// Starts a program, times it to its docked icon, reads its settled memory and stops it.
Started measure(Desktop& desktop, const std::string& program) {
    const auto spawned = Clock::now();
    auto child = desktop.launch(program);
    const pid_t pid = child->pid();
    const bool docked =
        pollUntil([&] { return desktop.docked(pid) || child->waitForExit(0ms); }, 30s);
    const auto dockedAt = Clock::now();
    if (!docked || child->waitForExit(0ms)) {
        child->stop();
        stopOrphansOf(pid);
        throw std::runtime_error(program + " docked no icon");
    }
    Started result{std::chrono::duration<double>(dockedAt - spawned).count(), settledResident(pid)};
    child->stop();
    stopOrphansOf(pid);
    return result;
}

// Makes an account and signs in through the program's form, then reads its settled memory.
double signedInResident(Desktop& desktop, const std::string& program) {
    auto child = desktop.launch(program);
    const pid_t pid = child->pid();
    auto fail = [&](const std::string& what) {
        child->stop();
        stopOrphansOf(pid);
        throw std::runtime_error("signing in through the form: " + what);
    };
    auto control = [&](const std::string& name) {
        dovra::test::Accessible found;
        pollUntil(
            [&] {
                found = dovra::test::showingControl(pid, name);
                return static_cast<bool>(found);
            },
            60s, 100ms);
        if (!found) fail("no \"" + name + "\"");
        return found;
    };
    auto press = [&](const std::string& name) {
        auto button = control(name);
        if (!pollUntil([&] { return dovra::test::hasState(button.get(), ATSPI_STATE_ENABLED); },
                       10s, 50ms) ||
            !desktop.user().click(button.get()))
            fail("\"" + name + "\" cannot be pressed");
    };
    auto focus = [&](const std::string& name) {
        auto field = control(name);
        const bool focused = pollUntil(
            [&] {
                if (dovra::test::hasState(field.get(), ATSPI_STATE_FOCUSED)) return true;
                desktop.user().click(field.get());
                return pollUntil(
                    [&] { return dovra::test::hasState(field.get(), ATSPI_STATE_FOCUSED); }, 2s,
                    50ms);
            },
            20s, 0ms);
        if (!focused) fail("\"" + name + "\" takes no focus");
    };
    const std::string email = "start-" + std::to_string(::getpid()) + "@example.com";
    press("signin.mode.signup");
    control("signin.button.signup");
    focus("signin.email");
    desktop.user().type(email);
    focus("signin.password");
    desktop.user().type("a start password 7");
    press("signin.button.signup");
    control("signin.button.signin");
    focus("signin.password");
    desktop.user().tap(XK_Return);
    control("main.sections");
    const double resident = settledResident(pid);
    child->stop();
    stopOrphansOf(pid);
    return resident;
}

void BM_StartAndIdleAgainstMinimalTray(benchmark::State& state) {
    std::unique_ptr<Desktop> desktop;
    try {
        desktop = std::make_unique<Desktop>();
        desktop->startTray();
    } catch (const std::exception& error) {
        state.SkipWithError((std::string("no private desktop: ") + error.what()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    double programStart = 0, minimalStart = 0, programIdle = 0, minimalIdle = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        try {
            // Alternating, so drift of the machine falls on both alike.
            const Started minimal = measure(*desktop, DOVRA_MINIMAL_TRAY);
            const Started program = measure(*desktop, DOVRA_PROGRAM);
            minimalStart += minimal.startSeconds;
            minimalIdle += minimal.residentBytes;
            programStart += program.startSeconds;
            programIdle += program.residentBytes;
            ++runs;
            state.SetIterationTime(program.startSeconds);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    if (runs == 0) return;
    double signedIn = 0;
    try {
        desktop->stopTray();
        signedIn = signedInResident(*desktop, DOVRA_PROGRAM);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double n = static_cast<double>(runs);
    constexpr double mb = 1024.0 * 1024.0;
    state.counters["program_start_ms"] = programStart / n * 1e3;
    state.counters["minimal_start_ms"] = minimalStart / n * 1e3;
    state.counters["start_ratio"] = programStart / minimalStart;
    state.counters["start_goal_ms"] = 500;
    state.counters["program_idle_mb"] = programIdle / n / mb;
    state.counters["minimal_idle_mb"] = minimalIdle / n / mb;
    state.counters["idle_ratio"] = programIdle / minimalIdle;
    state.counters["signed_in_idle_mb"] = signedIn / mb;
    state.counters["signed_in_idle_ratio"] = signedIn / (minimalIdle / n);
    state.counters["idle_goal_mb"] = 80;
}

void iterations(benchmark::internal::Benchmark* b) {
    b->Iterations(dovra::bench::smokeRun() ? 1 : 5);
}

BENCHMARK(BM_StartAndIdleAgainstMinimalTray)->Apply(iterations)->UseManualTime();

}  // namespace
