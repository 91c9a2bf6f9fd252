/*
 * Builds a private X11 desktop for one test process and drives a field window that runs on it as a
 * child process. start() brings up the display, the session bus, the window manager, the Qt
 * application, accessibility and the field window in that order, since later parts rely on the
 * environment and services of earlier ones. shutDown() stops them, also after a start that failed
 * half way. Field operations travel as text lines through command(), which reads the reply while
 * the Qt event loop runs. A part that does not start or answer in time is reported by an
 * exception.
 */
#include "DesktopSession.hpp"

#include "desktop/AccessibilityTrust.hpp"
#include "desktop/FocusedElement.hpp"
#include "desktop/RunningApplication.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// X11 last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>

// POSIX leaves this declaration to the program; spawn() copies the list for each child.
extern char** environ;

namespace dovra::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A whole line from `fd`, waiting at most `limit` without an event loop (before one exists).
std::string readLineBlocking(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The time left is worked out again for each byte, so the limit covers the whole line. A
        // poll that times out or is interrupted comes back here and ends in the deadline check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no answer from a child process");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        // One byte at a time, so the read stops at the newline and never blocks waiting for more.
        // The output "57" plus a newline returns "57"; end of file before the newline throws and
        // drops the partial line.
        const ssize_t got = ::read(fd, &c, 1);
        if (got <= 0) throw std::runtime_error("child process closed its output");
        if (c == '\n') return line;
        line.push_back(c);
    }
}

// Needs no Qt application, so it can be used before app_ exists and after it is gone. The
// condition is tested before the deadline, so one that already holds succeeds without sleeping.
bool waitUntilPlain(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Signal 0 delivers nothing and only checks that the process can be signalled. The test for a
// positive pid matters because kill() takes 0 and negative values as process groups.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The caller owns both the name and the error and has to free them. A failed call gives an empty
// name, which matches no field in focus().
std::string accessibleName(const AccessibleRef& element) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(element.get(), &error);
    if (error != nullptr) g_error_free(error);
    std::string result = name != nullptr ? name : "";
    g_free(name);
    return result;
}

}  // namespace

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents() returns at once when nothing is queued, so this pause keeps the loop
        // from spinning.
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void pumpFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    // The limit is a second longer than the interval, so the condition ends the wait: for 300 ms
    // the limit is 1300 ms.
    pumpUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + 1s);
}

Child DesktopSession::spawn(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, bool pipes, int extraFd) {
    Child child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipes) {
        // Close-on-exec keeps these descriptors out of other children. The dup2 copies do not
        // inherit the flag, so this child keeps just its standard input and output. A stray copy
        // of a write end would hide the end of file from the reader.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    // Descriptor 3 is the number that the Xvfb and dbus-daemon command lines name for their
    // answers.
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const std::string& extra : env) environment.push_back(extra);
    // These pointers refer to the strings' own storage, so the vector of strings must be complete
    // before they are taken and must outlive the spawn call. Both arrays end with a null pointer.
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    // posix_spawnp returns an error number instead of setting errno, and it looks the program up
    // on PATH.
    const int status =
        ::posix_spawnp(&child.pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("cannot start " + argv[0]);
    // The child's ends are closed here, so that reading its output reports end of file once the
    // child is gone.
    if (pipes) {
        ::close(in[0]);
        ::close(out[1]);
        child.input = in[1];
        child.output = out[0];
    }
    return child;
}

// Does nothing for a child that was never started or is already stopped, so shutDown() can call it
// after a partial start. SIGTERM gets 10 seconds before SIGKILL.
void DesktopSession::stop(Child& child) {
    if (child.input >= 0) ::close(child.input);
    if (child.output >= 0) ::close(child.output);
    // Cleared so that a second call cannot close a descriptor number that has since been reused.
    child.input = child.output = -1;
    if (child.pid <= 0) return;
    ::kill(child.pid, SIGTERM);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been reaped.
    const bool ended =
        waitUntilPlain([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; }, 10s);
    if (!ended) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
    }
    child.pid = -1;
}

DesktopSession::DesktopSession() {
    // A start that fails half way still stops what it started.
    try {
        start();
    } catch (...) {
        // C++ runs no destructor for an object whose constructor threw, so the cleanup has to be
        // called here.
        shutDown();
        throw;
    }
}

void DesktopSession::start() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/dovra-insert-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = pattern;
    for (const char* sub : {"config", "data", "cache", "run"}) fs::create_directories(home_ / sub);
    // The XDG rules want the runtime folder open to its owner only.
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");

    int display[2];
    if (::pipe2(display, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Xvfb picks a free display itself and writes its number to descriptor 3; the answer "57"
    // becomes DISPLAY ":57".
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                  {}, false, display[1]);
    ::close(display[1]);
    // This process has closed its own write end, so a server that dies early ends the read at once
    // instead of after 30 seconds.
    const std::string number = readLineBlocking(display[0], 30s);
    ::close(display[0]);
    ::setenv("DISPLAY", (":" + number).c_str(), 1);

    // A stale bus address on the root window would lead clients to another session's bus.
    if (Display* x = XOpenDisplay(nullptr)) {
        XDeleteProperty(x, DefaultRootWindow(x), XInternAtom(x, "AT_SPI_BUS", False));
        XCloseDisplay(x);
    }

    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // With --nofork the pid kept here is the daemon's own, which stop() needs. The daemon starts
    // after the variables above are set, because the services it activates inherit its
    // environment.
    bus_ =
        spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, {}, false, address[1]);
    ::close(address[1]);
    const std::string busAddress = readLineBlocking(address[0], 30s);
    ::close(address[0]);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);

    openbox_ = spawn({"openbox", "--sm-disable"}, {}, false);
    const bool managed = waitUntilPlain(
        [] {
            Display* x = XOpenDisplay(nullptr);
            if (x == nullptr) return false;
            // With True the atom is only looked up, not created, so None means that no client has
            // used the name yet and the wait goes on.
            const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", True);
            bool found = false;
            if (check != None) {
                Atom type = None;
                int format = 0;
                unsigned long items = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW,
                                       &type, &format, &items, &after, &data) == Success) {
                    // A property that does not exist also returns Success, but with zero items, so
                    // the count decides.
                    found = items == 1;
                }
                if (data != nullptr) XFree(data);
            }
            XCloseDisplay(x);
            return found;
        },
        30s);
    if (!managed) throw std::runtime_error("openbox did not start");

    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv for its whole life, so they are static
    // instead of locals of start().
    static int argc = 1;
    static char name[] = "test_app_insertion";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);

    EXPECT_FALSE(isAccessibilityTrusted());
    if (!enableAccessibility()) throw std::runtime_error("the accessibility switch stays off");
    // The launcher is started by the bus, not by spawn(), so its pid has to be asked for. Without
    // a valid reply it stays -1 and shutDown() passes over it.
    if (auto pid =
            QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.a11y.Bus"));
        pid.isValid())
        a11yLauncher_ = static_cast<pid_t>(pid.value());

    window_ = spawn({DOVRA_FIELD_WINDOW}, {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"}, true);
    ::fcntl(window_.output, F_SETFL, O_NONBLOCK);
    // An empty command sends nothing and just waits for the first line the window prints by
    // itself.
    if (command("") != "ready") throw std::runtime_error("the field window did not start");
}

DesktopSession::~DesktopSession() { shutDown(); }

// Clients stop before what they are connected to: the windows and the Qt application before the
// bus, and the display server last. A second call finds nothing left to do.
void DesktopSession::shutDown() {
    stop(terminal_);
    stop(window_);
    stop(openbox_);
    app_.reset();
    stop(bus_);
    // The accessibility bus launcher ends with the session bus; it is not our child.
    if (a11yLauncher_ > 0 && !waitUntilPlain([&] { return !alive(a11yLauncher_); }, 5s))
        ::kill(a11yLauncher_, SIGTERM);
    a11yLauncher_ = -1;
    stop(xvfb_);
    // The error code overload reports a failed removal without throwing, as this also runs in the
    // destructor.
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
    home_.clear();
}

// Replies carry no tag and are matched to commands by order alone, so every command must get
// exactly one line back.
std::string DesktopSession::command(const std::string& line) {
    if (!line.empty()) {
        const std::string sent = line + "\n";
        if (::write(window_.input, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size()))
            throw std::runtime_error("field window gone");
    }
    std::string answer;
    const bool got = pumpUntil(
        [&] {
            char buffer[4096];
            const ssize_t n = ::read(window_.output, buffer, sizeof buffer);
            // The pipe is non-blocking, so a read with nothing waiting returns -1 and the loop
            // tries again. Bytes gather in pending_ across reads: "ok", a newline and "ye" give
            // the answer "ok" and leave "ye" for the next call.
            if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
            const auto end = pending_.find('\n');
            if (end == std::string::npos) return false;
            answer = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return true;
        },
        30s);
    if (!got) throw std::runtime_error("field window did not answer " + line);
    return answer;
}

void DesktopSession::focus(const std::string& field) {
    command("focus " + field);
    const bool focused = pumpUntil(
        [&] {
            // The window's own view, the front application and the accessibility focus can change
            // at different moments, so all three must agree in one pass.
            if (command("focused " + field) != "yes") return false;
            const auto front = frontApplication();
            if (!front || front->processID != window_.pid) return false;
            const auto element = readFocusedElement();
            return element && element->element && accessibleName(*element->element) == field;
        },
        30s);
    if (!focused) throw std::runtime_error("the field " + field + " did not get the focus");
}

pid_t DesktopSession::startTerminal(const std::string& shellCommand) {
    // The command is wrapped in single quotes, so it must not contain one itself. terminal_ holds
    // one child, so start one terminal per session.
    terminal_ = spawn({"sakura", "-x", "sh -c '" + shellCommand + "'"}, {}, false);
    const bool inFront = pumpUntil(
        [&] {
            const auto front = frontApplication();
            return front && front->processID == terminal_.pid;
        },
        30s);
    if (!inFront) throw std::runtime_error("the terminal did not come to the front");
    return terminal_.pid;
}

DesktopSession::FieldState DesktopSession::field(const std::string& name) {
    // The reply is the text in hex, the caret, the selection start and its length: "6869 2 0 0" is
    // "hi" with the caret at 2. Hex keeps spaces and newlines in the text from breaking the line,
    // and an empty text leaves the first part empty.
    const QList<QByteArray> parts = QByteArray::fromStdString(command("get " + name)).split(' ');
    FieldState state;
    state.value = QByteArray::fromHex(parts.value(0)).toStdString();
    state.caret = parts.value(1).toInt();
    state.selectionStart = parts.value(2).toInt();
    state.selectionLength = parts.value(3).toInt();
    return state;
}

void DesktopSession::setField(const std::string& name, const std::string& value) {
    command("set " + name + " " + QByteArray::fromStdString(value).toHex().toStdString());
}

std::optional<std::string> DesktopSession::clipboard(const std::string& format) {
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"),
                {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                 QStringLiteral("-t"), QString::fromStdString(format)});
    // Pumping instead of blocking matters when this process owns the clipboard, because xclip then
    // waits for an answer from this event loop.
    if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; }, 20s)) {
        xclip.kill();
        xclip.waitForFinished();
        return std::nullopt;
    }
    if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
    return xclip.readAllStandardOutput().toStdString();
}

}  // namespace dovra::testing
