#include "tests/support/desktop/PrivateDesktop.hpp"

#include "tests/support/ChildProcess.hpp"
#include "tests/support/ProcessTable.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// X11 last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace dovra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Generous limits: a loaded machine starts these programs slowly, a sound one never fails.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 30s;

int millisecondsUntil(SteadyClock::time_point deadline, std::chrono::milliseconds most) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::clamp(left, 0ms, most).count());
}

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's children that lead or joined process group `group`.
std::vector<pid_t> childrenInGroup(pid_t group) {
    std::vector<pid_t> found;
    for (const ProcessStat& child : childrenOf(::getpid())) {
        if (child.group == group) found.push_back(child.pid);
    }
    return found;
}

// Stops a child of this process by its pid: SIGTERM, a wait on its exit, SIGKILL after the
// limit; reaped either way.
void stopChild(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto deadline = SteadyClock::now() + kStopLimit;
    const int exitWatch = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (SteadyClock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        pollfd entry{exitWatch, POLLIN, 0};
        ::poll(exitWatch >= 0 ? &entry : nullptr, exitWatch >= 0 ? 1 : 0,
               millisecondsUntil(deadline, exitWatch >= 0 ? 1000ms : 10ms));
    }
    if (exitWatch >= 0) ::close(exitWatch);
}

bool hasWindowManager(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                           &type, &format, &items, &after, &data) == Success &&
        items == 1;
    if (data != nullptr) XFree(data);
    return found;
}

}  // namespace

PrivateDesktop::PrivateDesktop() : PrivateDesktop(Options{}) {}

PrivateDesktop::PrivateDesktop(Options options) {
    // A start that fails half way still stops what it started.
    try {
        startServer(options.screen);
        if (options.session) startSession();
    } catch (...) {
        shutDown();
        throw;
    }
}

PrivateDesktop::~PrivateDesktop() { shutDown(); }

fs::path PrivateDesktop::home() const { return home_ ? home_->path() : fs::path(); }

std::vector<std::string> PrivateDesktop::environment(const std::vector<std::string>& extra) const {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes{
        {"AT_SPI_BUS_ADDRESS", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    if (!displayName_.empty()) changes.emplace_back("DISPLAY", displayName_);
    if (home_) {
        changes.emplace_back("HOME", home_->path().string());
        changes.emplace_back("XDG_CONFIG_HOME", (home_->path() / "config").string());
        changes.emplace_back("XDG_DATA_HOME", (home_->path() / "data").string());
        changes.emplace_back("XDG_CACHE_HOME", (home_->path() / "cache").string());
        changes.emplace_back("XDG_RUNTIME_DIR", (home_->path() / "run").string());
        changes.emplace_back("DBUS_SESSION_BUS_ADDRESS",
                             busAddress_.empty() ? std::nullopt : std::optional(busAddress_));
    }
    for (const std::string& entry : extra) {
        const auto split = entry.find('=');
        if (split == std::string::npos) throw std::invalid_argument("not NAME=value: " + entry);
        changes.emplace_back(entry.substr(0, split), entry.substr(split + 1));
    }

    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string name = nameOf(*entry);
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const auto& change) { return change.first == name; });
        if (!changed) result.emplace_back(*entry);
    }
    for (const auto& [name, value] : changes) {
        if (!value) continue;
        std::erase_if(result, [&](const std::string& entry) { return nameOf(entry) == name; });
        result.push_back(name + "=" + *value);
    }
    return result;
}

std::unique_ptr<ChildProcess> PrivateDesktop::start(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& extraEnvironment) const {
    return std::make_unique<ChildProcess>(program, arguments, environment(extraEnvironment));
}

void PrivateDesktop::startServer(const std::string& screen) {
    // Without -noreset the server resets each time its last client leaves, and drops every
    // client still connecting then: a program started just after a probe connection closed
    // could not open the display.
    server_ = std::make_unique<ChildProcess>(
        "Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 screen},
        environment());
    const auto number = server_->readLine(kStartLimit);
    if (!number || number->empty() ||
        !std::all_of(number->begin(), number->end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        throw std::runtime_error("Xvfb did not report its display");
    }
    displayName_ = ":" + *number;

    connection_ = XOpenDisplay(displayName_.c_str());
    if (connection_ == nullptr) {
        throw std::runtime_error("cannot open the private display " + displayName_);
    }
    // A stale bus address on the root window would lead clients to another session's bus.
    if (const Atom stale = XInternAtom(connection_, "AT_SPI_BUS", True); stale != None) {
        XDeleteProperty(connection_, DefaultRootWindow(connection_), stale);
    }
    XSync(connection_, False);
}

void PrivateDesktop::startSession() {
    home_ = std::make_unique<ScratchFolder>();
    for (const char* folder : {"config", "data", "cache", "run"}) {
        fs::create_directories(home_->path() / folder);
    }
    fs::permissions(home_->path() / "run", fs::perms::owner_all, fs::perm_options::replace);

    // What the bus activates (the accessibility bus launcher, its own bus, the registry) stays
    // in the bus's process group, and is orphaned at once (the bus starts it through a helper
    // that ends): as its subreaper, this process can stop and reap it by pid.
    int subreaper = 0;
    if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 &&
        ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
        savedSubreaper_ = subreaper;
    }
    bus_ = std::make_unique<ChildProcess>(
        "dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
        environment(), ChildProcess::Group::own);
    busGroup_ = bus_->pid();
    const auto address = bus_->readLine(kStartLimit);
    if (!address || address->empty()) {
        throw std::runtime_error("the session bus did not report its address");
    }
    busAddress_ = *address;

    windowManager_ = start("openbox", {"--sm-disable"});
    awaitWindowManager();
    join();
}

void PrivateDesktop::awaitWindowManager() {
    const Window root = DefaultRootWindow(connection_);
    XSelectInput(connection_, root, PropertyChangeMask);
    XSync(connection_, False);
    const auto deadline = SteadyClock::now() + kStartLimit;
    while (!hasWindowManager(connection_)) {
        if (auto status = windowManager_->waitForExit(0ms)) {
            throw std::runtime_error("openbox did not start: " + describeWaitStatus(*status));
        }
        if (SteadyClock::now() >= deadline) {
            throw std::runtime_error("openbox did not start");
        }
        // The property's change wakes this up; the limit only lets an exit be seen.
        if (XQLength(connection_) == 0) {
            pollfd entry{ConnectionNumber(connection_), POLLIN, 0};
            ::poll(&entry, 1, millisecondsUntil(deadline, 200ms));
        }
        while (XPending(connection_) > 0) {
            XEvent event;
            XNextEvent(connection_, &event);
        }
    }
    XSelectInput(connection_, root, NoEventMask);
    XSync(connection_, False);
    awaitMapping();
}

void PrivateDesktop::awaitMapping() {
    // openbox names itself before its event loop runs, and a map request that reaches it in
    // that gap lies unread until another request wakes it: the first window a test showed then
    // stayed unmapped for good. A probe window is mapped, and poked until the manager maps it.
    const Window probe =
        XCreateSimpleWindow(connection_, DefaultRootWindow(connection_), 0, 0, 1, 1, 0, 0, 0);
    XMapWindow(connection_, probe);
    XSync(connection_, False);
    const auto deadline = SteadyClock::now() + kStartLimit;
    for (;;) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(connection_, probe, &attributes) != 0 &&
            attributes.map_state == IsViewable) {
            break;
        }
        if (SteadyClock::now() >= deadline) {
            XDestroyWindow(connection_, probe);
            XSync(connection_, False);
            throw std::runtime_error("openbox does not map windows");
        }
        std::this_thread::sleep_for(10ms);
        XRaiseWindow(connection_, probe);
        XSync(connection_, False);
    }
    XDestroyWindow(connection_, probe);
    XSync(connection_, False);
}

void PrivateDesktop::join() {
    for (const std::string& entry : environment()) {
        const std::string name = nameOf(entry);
        const std::string value = entry.substr(name.size() + 1);
        const char* now = std::getenv(name.c_str());
        if (now != nullptr && value == now) continue;
        savedEnvironment_.emplace_back(
            name, now != nullptr ? std::optional<std::string>(now) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    for (const char* name : {"AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
        if (const char* now = std::getenv(name)) {
            savedEnvironment_.emplace_back(name, std::string(now));
            ::unsetenv(name);
        }
    }
}

void PrivateDesktop::shutDown() {
    for (auto it = savedEnvironment_.rbegin(); it != savedEnvironment_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
    savedEnvironment_.clear();
    windowManager_.reset();
    bus_.reset();
    stopWhatTheBusStarted();
    if (savedSubreaper_) {
        ::prctl(PR_SET_CHILD_SUBREAPER, *savedSubreaper_);
        savedSubreaper_.reset();
    }
    if (connection_ != nullptr) {
        XCloseDisplay(connection_);
        connection_ = nullptr;
    }
    server_.reset();
    home_.reset();
}

void PrivateDesktop::stopWhatTheBusStarted() {
    if (busGroup_ <= 0) return;
    // Stopping one may hand its own children over to this process: look again until none
    // is left (each round reaps at least one, unless another waiter took it first).
    const auto deadline = SteadyClock::now() + kStopLimit;
    for (auto pids = childrenInGroup(busGroup_); !pids.empty() && SteadyClock::now() < deadline;
         pids = childrenInGroup(busGroup_)) {
        for (const pid_t pid : pids) stopChild(pid);
    }
    busGroup_ = -1;
}

}  // namespace dovra::test
