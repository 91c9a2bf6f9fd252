#pragma once

// The built program and a bare Qt tray program run as children on a private X server with an
// XEmbed tray host (trayer), a private session bus with an unlocked keyring and a home of their
// own; their sizes (smaps_rollup) and CPU time read from /proc. Shared by the start and the
// memory benchmarks.

#include "BenchSizes.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "foundation/JsonFileUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/KeychainSecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraConfig.hpp"
#include "storage/AccountPaths.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncScope.hpp"
#include "tests/keychain/SecretServiceSandbox.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ProcessTable.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinProcess.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace dovra::bench::program {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident and proportional sizes, in MB, from smaps_rollup.
struct Sizes {
    double rss = 0;
    double pss = 0;
};
inline Sizes sizesOf(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Sizes sizes;
    std::string line;
    while (std::getline(rollup, line)) {
        if (line.rfind("Rss:", 0) == 0) sizes.rss = std::stod(line.substr(4)) / 1024.0;
        if (line.rfind("Pss:", 0) == 0) sizes.pss = std::stod(line.substr(4)) / 1024.0;
    }
    return sizes;
}

// User and system CPU time of `pid` so far, in seconds.
inline double cpuSeconds(pid_t pid) {
    const std::optional<dovra::test::ProcessStat> stat = dovra::test::processStat(pid);
    if (!stat) return 0;
    return static_cast<double>(stat->userTicks + stat->systemTicks) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's embedded stand-in: its child process of that name.
inline std::optional<pid_t> serviceOf(pid_t parent) {
    for (const dovra::test::ProcessStat& child : dovra::test::childrenOf(parent)) {
        if (child.name == "dovra-standin") return child.pid;
    }
    return std::nullopt;
}

inline std::optional<double> residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return std::nullopt;
}

// The desktop, the tray host and the keyring, for the whole run.
struct Desk {
    // `listening`: a desktop session of its own (a window manager and an accessibility bus,
    // switched on as by a user who lets the program hear its hot keys), with the keyring on
    // its bus.
    explicit Desk(bool listening = false) {
        if (listening) {
            desktop = std::make_unique<dovra::test::PrivateDesktop>(
                dovra::test::PrivateDesktop::Options{.session = true});
            startKeyring();
        } else {
            // Before anything else: the private bus forks a watcher that must not inherit
            // threads.
            secrets = std::make_unique<dovra::test::SecretServiceSandbox>(
                dovra::test::SecretServiceSandbox::Provider::keyring);
            desktop = std::make_unique<dovra::test::PrivateDesktop>();
        }
        tray = desktop->start("trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                         "request", "--height", "32", "--SetDockType", "true"});
        display = XOpenDisplay(desktop->displayName().c_str());
        if (display == nullptr) throw std::runtime_error("no connection to the private display");
        // A window may go away while the tree is walked; Xlib's own handler would end the run.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        pidAtom = XInternAtom(display, "_NET_WM_PID", False);
        // The host owns the tray selection once it is ready to dock.
        const Atom selection = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
        const auto deadline = Clock::now() + 30s;
        while (XGetSelectionOwner(display, selection) == 0) {
            if (Clock::now() > deadline) throw std::runtime_error("trayer took no tray selection");
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Desk() {
        if (display) XCloseDisplay(display);
        tray.reset();
        keyring.reset();
        desktop.reset();
        secrets.reset();
    }

    // A call on the desktop's session bus through dbus-send; its reply, or nothing.
    std::optional<std::string> busCall(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{"--session", "--print-reply"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        dovra::test::ChildProcess call("dbus-send", command, desktop->environment());
        call.closeStdin();
        std::optional<std::string> reply = call.readToEnd(20s);
        const std::optional<int> status = call.waitForExit(reply ? 20s : 0ms);
        if (!reply || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            call.stop(5s);
            return std::nullopt;
        }
        return reply;
    }

    // The login keyring, unlocked with the password on its standard input, and the
    // accessibility bus switched on.
    void startKeyring() {
        const auto password = desktop->home() / "keyring-password";
        std::ofstream(password) << "pw";
        keyring = desktop->start(
            "/bin/sh",
            {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
             password.string()});
        const auto deadline = Clock::now() + 30s;
        auto owned = [this] {
            const auto reply =
                busCall({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            return reply && reply->find("boolean true") != std::string::npos;
        };
        while (!owned()) {
            if (Clock::now() > deadline) throw std::runtime_error("no Secret Service on the bus");
            std::this_thread::sleep_for(100ms);
        }
        while (
            !busCall({"--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                      "string:org.a11y.Status", "string:IsEnabled", "variant:boolean:true"})) {
            if (Clock::now() > deadline) throw std::runtime_error("no accessibility bus");
            std::this_thread::sleep_for(500ms);
        }
    }

    std::vector<std::string> environment(const dovra::test::ScratchFolder& home,
                                         const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> variables{"HOME=" + home.path().string(),
                                           "XDG_CONFIG_HOME=" + (home / "config").string(),
                                           "XDG_DATA_HOME=" + (home / "data").string(),
                                           "XDG_CACHE_HOME=" + (home / "cache").string(),
                                           "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
                                           "QT_QPA_PLATFORM=xcb"};
        variables.insert(variables.end(), extra.begin(), extra.end());
        return desktop->environment(variables);
    }

    std::optional<pid_t> windowPid(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::optional<pid_t> pid;
        if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && count == 1 && format == 32) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data) XFree(data);
        return pid;
    }

    // Whether a viewable window of `pid` sits inside another client's window.
    bool docked(pid_t pid, Window window, Window root, int depth = 0) {
        Window rootReturn = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &rootReturn, &parent, &children, &count)) return false;
        bool found = false;
        for (unsigned int i = 0; i < count && !found; ++i) {
            const Window child = children[i];
            if (depth > 0 && windowPid(child) == pid) {
                XWindowAttributes attributes{};
                found = XGetWindowAttributes(display, child, &attributes) &&
                        attributes.map_state == IsViewable;
            }
            if (!found) found = docked(pid, child, root, depth + 1);
        }
        if (children) XFree(children);
        return found;
    }

    // Signs a new user up and in with the program's own settings in `home`, against a stand-in
    // on the state the program's embedded one will start from, so the program restores the
    // session when it starts; with `sync`, turns sync of the settings on for the account.
    // `configure`, when given, sets the program's own defaults further while they are open.
    static void signIn(const dovra::test::ScratchFolder& home,
                       const std::function<void(dovra::UserDefaults&)>& configure = {},
                       bool sync = false) {
        const auto dataHome = home / "data";
        const char* const saved[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"};
        std::vector<std::optional<std::string>> old;
        for (const char* name : saved) {
            const char* value = std::getenv(name);
            old.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
        ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        {
            dovra::test::StandinProcessOptions options;
            options.stateDir = dataHome / "DovraVoice" / "standin";
            options.extraArguments = {"--verify-email-on-sign-up", "true"};
            dovra::test::StandinProcess standin(options);
            auto queue = std::make_shared<dovra::ManualMainQueue>();
            auto pool = std::make_shared<dovra::ThreadPool>();
            dovra::DovraSession::Settings settings;
            settings.endpoints = standin.endpoints();
            settings.transport =
                std::make_shared<dovra::URLSessionTransport>(dovra::DovraConfig::userAgent());
            settings.secrets = std::make_shared<dovra::KeychainSecretStore>("com.ostrel.voice");
            settings.root = dovra::AccountPaths::appDirectory();
            const auto defaults = dovra::JsonFileUserDefaults::forUser();
            settings.defaults = defaults;
            settings.temporaryDirectory = std::filesystem::temp_directory_path();
            auto session = dovra::DovraSession::create(std::move(settings), queue, pool);
            const std::string email = "start-" + dovra::newUuidLowercase() + "@example.com";
            auto flow = dovra::spawnMain(
                *queue,
                [](std::shared_ptr<dovra::DovraSession> session, std::string email,
                   std::shared_ptr<dovra::ThreadPool> pool, bool sync) -> dovra::Task<void> {
                    co_await session->signUp(email, "a-password-to-start-with");
                    co_await session->signIn(email, "a-password-to-start-with");
                    if (!sync) co_return;
                    std::shared_ptr<dovra::DovraAccount> account = session->account().value();
                    if (!account) throw std::runtime_error("signed in, yet no account opened");
                    co_await dovra::background(*pool, [account](std::stop_token stop) {
                        account->sync()->enable(dovra::syncSettingsScopes(), false, stop);
                    });
                }(session, email, pool, sync));
            queue->runUntil([&] { return flow.isDone(); }, 60s);
            if (!flow.isDone()) throw std::runtime_error("the sign-in before the start hung");
            flow.result();
            if (configure) configure(*defaults);
            session.reset();
            queue->runUntilIdle();
        }
        for (std::size_t i = 0; i < std::size(saved); ++i) {
            if (old[i]) {
                ::setenv(saved[i], old[i]->c_str(), 1);
            } else {
                ::unsetenv(saved[i]);
            }
        }
    }

    struct Run {
        double startMs;
        double idleMb;
        Sizes program;
        Sizes service;
        // CPU over the idle time asked for, in percent of one core.
        double programCpu = 0;
        double serviceCpu = 0;
        // Sizes at the end of that idle time.
        Sizes programAfter;
        Sizes serviceAfter;
    };
    struct Idle {
        std::chrono::seconds time{0};
        std::vector<std::string> environment;  // added to the program's
        bool sync = false;                     // sync of the settings on
    };

    // The keyring outlives a run's home: what a signed-in run left there must not sign the next
    // signed-out run in.
    struct Forget {
        bool active;
        ~Forget() {
            if (!active) return;
            dovra::KeychainSecretStore secrets("com.ostrel.voice");
            for (const char* key : {"session", dovra::DovraSession::storageKeyName}) {
                try {
                    secrets.remove(key);
                } catch (const std::exception&) {
                }
            }
        }
    };

    // A program started in a fresh home, docked in the tray host and settled; stopped when
    // dropped.
    struct Started {
        dovra::test::ScratchFolder home;
        Forget forget{false};
        std::unique_ptr<dovra::test::ChildProcess> child;
        double startMs = 0;
        // Resident size once settled.
        double settledMb = 0;

        pid_t pid() const { return child->pid(); }
        std::optional<pid_t> service() const { return serviceOf(child->pid()); }
        ~Started() {
            if (child) child->stop(10s);
        }
    };

    struct Options {
        bool signedIn = false;
        std::vector<std::string> arguments;
        // "NAME=value" on top of the desktop's.
        std::vector<std::string> environment;
        // The program's own defaults, set after signing in.
        std::function<void(dovra::UserDefaults&)> configure;
        // Sync of the settings turned on when signing in.
        bool sync = false;
    };

    // Starts `program` in a fresh home, signed in first when asked, and waits until its tray
    // icon is docked and its resident size has settled.
    std::unique_ptr<Started> start(const std::string& program, const Options& options) {
        auto started = std::make_unique<Started>();
        const dovra::test::ScratchFolder& home = started->home;
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        started->forget.active = options.signedIn;
        if (options.signedIn) signIn(home, options.configure, options.sync);
        std::vector<std::string> variables = options.environment;
        const auto spawned = Clock::now();
        started->child = std::make_unique<dovra::test::ChildProcess>(
            program, options.arguments, environment(home, variables),
            dovra::test::ChildProcess::Group::own);
        const pid_t pid = started->child->pid();
        const Window root = DefaultRootWindow(display);
        const auto deadline = spawned + 30s;
        while (!docked(pid, root, root)) {
            if (started->child->waitForExit(0ms))
                throw std::runtime_error(program + " ended at start");
            if (Clock::now() > deadline) throw std::runtime_error(program + " never docked");
            std::this_thread::sleep_for(1ms);
        }
        started->startMs = dovra::bench::millis(Clock::now() - spawned);
        started->settledMb = settle(pid);
        return started;
    }

    // Waits until `pid`'s resident size is unchanged for a second (at most 20 s); answers it.
    static double settle(pid_t pid) {
        double last = -1;
        double now = 0;
        const auto settleLimit = Clock::now() + 20s;
        while (Clock::now() < settleLimit) {
            std::this_thread::sleep_for(1s);
            now = residentMegabytes(pid).value_or(0);
            if (std::abs(now - last) < 0.5) break;
            last = now;
        }
        return now;
    }

    // One start of `program` in a fresh home, signed in first when asked; once settled, watched
    // idle for `idle`; stopped afterwards.
    Run run(const std::string& program, bool signedIn = false,
            std::vector<std::string> arguments = {},
            std::chrono::seconds idle = std::chrono::seconds(0)) {
        return run(program, signedIn, std::move(arguments), Idle{idle, {}, false});
    }
    Run run(const std::string& program, bool signedIn, std::vector<std::string> arguments,
            const Idle& idle) {
        Options options;
        options.signedIn = signedIn;
        options.arguments = std::move(arguments);
        options.environment = idle.environment;
        options.sync = idle.sync;
        const std::unique_ptr<Started> started = start(program, options);
        const pid_t pid = started->pid();
        Run result{started->startMs, started->settledMb, sizesOf(pid), {}, 0, 0, {}, {}};
        const std::optional<pid_t> service = started->service();
        if (service) result.service = sizesOf(*service);
        if (idle.time.count() > 0) {
            const double programBefore = cpuSeconds(pid);
            const double serviceBefore = service ? cpuSeconds(*service) : 0;
            std::this_thread::sleep_for(idle.time);
            const double seconds = static_cast<double>(idle.time.count());
            result.programCpu = 100 * (cpuSeconds(pid) - programBefore) / seconds;
            if (service) result.serviceCpu = 100 * (cpuSeconds(*service) - serviceBefore) / seconds;
            if (started->child->waitForExit(0ms)) {
                throw std::runtime_error(program + " ended while idle");
            }
            result.programAfter = sizesOf(pid);
            if (service) result.serviceAfter = sizesOf(*service);
        }
        return result;
    }

    std::unique_ptr<dovra::test::SecretServiceSandbox> secrets;
    std::unique_ptr<dovra::test::PrivateDesktop> desktop;
    std::unique_ptr<dovra::test::ChildProcess> keyring;
    std::unique_ptr<dovra::test::ChildProcess> tray;
    Display* display = nullptr;
    Atom pidAtom = 0;
};

// The desktop, or nothing with the benchmark skipped and said why.
inline std::unique_ptr<Desk> deskOrSkip(benchmark::State& state, bool listening = false) {
    try {
        return std::make_unique<Desk>(listening);
    } catch (const std::exception& error) {
        state.SkipWithError(
            (std::string("no private desktop with a tray host: ") + error.what()).c_str());
        for (auto _ : state) {
        }
        return nullptr;
    }
}

}  // namespace dovra::bench::program
