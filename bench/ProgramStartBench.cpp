// The program's start and idle memory, against a minimal Qt tray program started the same way
// in the same run. Both run as children on a private X server with an XEmbed tray host
// (trayer), a private session bus with an unlocked keyring and their own home:
//   start_ms: from the spawn to the tray icon docked in the host (its window, stamped with the
//             child's pid, reparented into the host's and viewable);
//   idle_mb:  the child's resident memory once it has settled (unchanged for a second, at most
//             20 s), signed out;
//   signed_in_*: the same with a session the program restores at start (signed up and in
//             beforehand with the program's own settings); on-device input is off, so no
//             recogniser's model is loaded.
// The program's embedded stand-in is a process of its own and not counted here; the idle
// benchmark below counts it. Without trayer or an X server the benchmarks report that and run
// nothing.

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
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/StandinProcess.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident and proportional sizes, in MB, from smaps_rollup.
struct Sizes {
    double rss = 0;
    double pss = 0;
};
Sizes sizesOf(pid_t pid) {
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
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's embedded stand-in: its child process of that name.
std::optional<pid_t> serviceOf(pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && text.substr(open + 1, close - open - 1) == "dovra-standin")
            return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
}

std::optional<double> residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return std::nullopt;
}

// The desktop, the tray host and the keyring, for the whole run.
struct Desk {
    Desk() {
        // Before anything else: the private bus forks a watcher that must not inherit threads.
        secrets = std::make_unique<dovra::test::SecretServiceSandbox>(
            dovra::test::SecretServiceSandbox::Provider::keyring);
        desktop = std::make_unique<dovra::test::PrivateDesktop>();
        tray = desktop->start("trayer", {"--edge", "top", "--align", "right", "--widthtype",
                                         "request", "--height", "32", "--SetDockType", "true"});
        display = XOpenDisplay(desktop->displayName().c_str());
        if (display == nullptr) throw std::runtime_error("no connection to the private display");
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
        desktop.reset();
        secrets.reset();
    }

    std::vector<std::string> environment(const dovra::test::ScratchFolder& home) const {
        return desktop->environment(
            {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
             "XDG_DATA_HOME=" + (home / "data").string(),
             "XDG_CACHE_HOME=" + (home / "cache").string(),
             "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "QT_QPA_PLATFORM=xcb"});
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
    static void signIn(const dovra::test::ScratchFolder& home, bool sync = false) {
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
            settings.defaults = dovra::JsonFileUserDefaults::forUser();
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
    // One start of `program` in a fresh home, signed in first when asked; once settled, watched
    // idle for `idle`; stopped afterwards.
    Run run(const std::string& program, bool signedIn = false,
            std::vector<std::string> arguments = {},
            std::chrono::seconds idle = std::chrono::seconds(0)) {
        return run(program, signedIn, std::move(arguments), Idle{idle, {}, false});
    }
    Run run(const std::string& program, bool signedIn, std::vector<std::string> arguments,
            const Idle& idle) {
        dovra::test::ScratchFolder home;
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        if (signedIn) signIn(home, idle.sync);
        // The keyring outlives the run's home: what the signed-in run left there must not sign
        // the next signed-out run in.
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
        } forget{signedIn};
        const auto spawned = Clock::now();
        std::vector<std::string> variables = environment(home);
        variables.insert(variables.end(), idle.environment.begin(), idle.environment.end());
        dovra::test::ChildProcess child(program, arguments, variables,
                                        dovra::test::ChildProcess::Group::own);
        const Window root = DefaultRootWindow(display);
        const auto deadline = spawned + 30s;
        while (!docked(child.pid(), root, root)) {
            if (child.waitForExit(0ms)) throw std::runtime_error(program + " ended at start");
            if (Clock::now() > deadline) throw std::runtime_error(program + " never docked");
            std::this_thread::sleep_for(1ms);
        }
        const double startMs = dovra::bench::millis(Clock::now() - spawned);
        // Settled: unchanged for a second.
        double last = -1;
        double now = 0;
        const auto settleLimit = Clock::now() + 20s;
        while (Clock::now() < settleLimit) {
            std::this_thread::sleep_for(1s);
            now = residentMegabytes(child.pid()).value_or(0);
            if (std::abs(now - last) < 0.5) break;
            last = now;
        }
        Run result{startMs, now, sizesOf(child.pid()), {}, 0, 0, {}, {}};
        const std::optional<pid_t> service = serviceOf(child.pid());
        if (service) result.service = sizesOf(*service);
        if (idle.time.count() > 0) {
            const double programBefore = cpuSeconds(child.pid());
            const double serviceBefore = service ? cpuSeconds(*service) : 0;
            std::this_thread::sleep_for(idle.time);
            const double seconds = static_cast<double>(idle.time.count());
            result.programCpu = 100 * (cpuSeconds(child.pid()) - programBefore) / seconds;
            if (service) result.serviceCpu = 100 * (cpuSeconds(*service) - serviceBefore) / seconds;
            if (child.waitForExit(0ms)) throw std::runtime_error(program + " ended while idle");
            result.programAfter = sizesOf(child.pid());
            if (service) result.serviceAfter = sizesOf(*service);
        }
        child.stop(10s);
        return result;
    }

    std::unique_ptr<dovra::test::SecretServiceSandbox> secrets;
    std::unique_ptr<dovra::test::PrivateDesktop> desktop;
    std::unique_ptr<dovra::test::ChildProcess> tray;
    Display* display = nullptr;
    Atom pidAtom = 0;
};

// The desktop, or nothing with the benchmark skipped and said why.
std::unique_ptr<Desk> deskOrSkip(benchmark::State& state) {
    try {
        return std::make_unique<Desk>();
    } catch (const std::exception& error) {
        state.SkipWithError(
            (std::string("no private desktop with a tray host: ") + error.what()).c_str());
        for (auto _ : state) {
        }
        return nullptr;
    }
}

void BM_ProgramStartAgainstMinimalTray(benchmark::State& state) {
    std::unique_ptr<Desk> desk = deskOrSkip(state);
    if (!desk) return;
    double programStart = 0, programIdle = 0, minimalStart = 0, minimalIdle = 0;
    double signedInStart = 0, signedInIdle = 0;
    for (auto _ : state) {
        try {
            // The order turns each time, so neither always starts on a warm cache.
            const bool programFirst = state.iterations() % 2 == 0;
            Desk::Run program{}, minimal{};
            if (programFirst) program = desk->run(DOVRA_VOICE_PROGRAM);
            minimal = desk->run(DOVRA_MINIMAL_TRAY);
            if (!programFirst) program = desk->run(DOVRA_VOICE_PROGRAM);
            const Desk::Run signedIn = desk->run(DOVRA_VOICE_PROGRAM, true);
            signedInStart += signedIn.startMs;
            signedInIdle += signedIn.idleMb;
            programStart += program.startMs;
            programIdle += program.idleMb;
            minimalStart += minimal.startMs;
            minimalIdle += minimal.idleMb;
            state.SetIterationTime(program.startMs / 1000.0);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["start_ms"] = programStart / n;
    state.counters["minimal_start_ms"] = minimalStart / n;
    state.counters["start_ratio"] = minimalStart > 0 ? programStart / minimalStart : 0.0;
    state.counters["idle_mb"] = programIdle / n;
    state.counters["minimal_idle_mb"] = minimalIdle / n;
    state.counters["idle_ratio"] = minimalIdle > 0 ? programIdle / minimalIdle : 0.0;
    state.counters["signed_in_start_ms"] = signedInStart / n;
    state.counters["signed_in_idle_mb"] = signedInIdle / n;
    state.counters["signed_in_idle_ratio"] = minimalIdle > 0 ? signedInIdle / minimalIdle : 0.0;
}

// Idle cost, once each: resident and proportional sizes (smaps_rollup) of the program and of
// its embedded stand-in signed out and signed in (on-device input off), and the CPU both use
// over one idle minute signed in; beside them a bare Qt tray program with a shown window of
// the program's main window's size, and the bare tray alone, in the same run.
void BM_ProgramIdleAgainstBareQt(benchmark::State& state) {
    std::unique_ptr<Desk> desk = deskOrSkip(state);
    if (!desk) return;
    const auto minute = dovra::bench::smokeRun() ? 5s : 60s;
    for (auto _ : state) {
        try {
            const Desk::Run bare = desk->run(DOVRA_MINIMAL_TRAY, false, {"--window"}, minute);
            const Desk::Run tray = desk->run(DOVRA_MINIMAL_TRAY);
            const Desk::Run out = desk->run(DOVRA_VOICE_PROGRAM);
            const Desk::Run in = desk->run(DOVRA_VOICE_PROGRAM, true, {}, minute);
            state.SetIterationTime(1);
            auto& c = state.counters;
            c["bare_window_rss_mb"] = bare.program.rss;
            c["bare_window_pss_mb"] = bare.program.pss;
            c["bare_window_cpu_pct"] = bare.programCpu;
            c["bare_tray_rss_mb"] = tray.program.rss;
            c["a_program_rss_mb"] = out.program.rss;
            c["a_program_pss_mb"] = out.program.pss;
            c["a_service_rss_mb"] = out.service.rss;
            c["a_service_pss_mb"] = out.service.pss;
            c["b_program_rss_mb"] = in.program.rss;
            c["b_program_pss_mb"] = in.program.pss;
            c["b_service_rss_mb"] = in.service.rss;
            c["b_service_pss_mb"] = in.service.pss;
            c["b_program_cpu_pct"] = in.programCpu;
            c["b_service_cpu_pct"] = in.serviceCpu;
            c["b_program_to_bare_rss"] =
                bare.program.rss > 0 ? in.program.rss / bare.program.rss : 0;
            c["b_program_to_bare_pss"] =
                bare.program.pss > 0 ? in.program.pss / bare.program.pss : 0;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}

// An hour signed in and idle, with sync of the settings on: the program's model runs its timers
// 60 times as fast (DOVRA_TIMER_SPEEDUP), so a minute holds an hour of the trust timer's ticks
// (1,800), the sync loop's passes (12) and the update check at start. Resident and proportional
// sizes of the program and its stand-in, settled before and at the end; growth_mb is the end
// less the start. Beside them the bare Qt window program over the same minute, in the same run.
void BM_ProgramIdleHourGrowth(benchmark::State& state) {
#ifndef DOVRA_TIMER_SPEEDUP_KNOB
    state.SkipWithError("the program was built without DOVRA_TIMER_SPEEDUP_KNOB");
    for (auto _ : state) {
    }
    return;
#endif
    std::unique_ptr<Desk> desk = deskOrSkip(state);
    if (!desk) return;
    constexpr int kSpeedup = 60;
    const auto minute = dovra::bench::smokeRun() ? 5s : 60s;
    for (auto _ : state) {
        try {
            const Desk::Run bare =
                desk->run(DOVRA_MINIMAL_TRAY, false, {"--window"}, Desk::Idle{minute, {}, false});
            const Desk::Run in = desk->run(
                DOVRA_VOICE_PROGRAM, true, {},
                Desk::Idle{minute, {"DOVRA_TIMER_SPEEDUP=" + std::to_string(kSpeedup)}, true});
            state.SetIterationTime(1);
            auto& c = state.counters;
            c["idle_hours"] = static_cast<double>(minute.count()) * kSpeedup / 3600.0;
            c["program_rss_start_mb"] = in.program.rss;
            c["program_rss_end_mb"] = in.programAfter.rss;
            c["program_pss_start_mb"] = in.program.pss;
            c["program_pss_end_mb"] = in.programAfter.pss;
            c["program_rss_growth_mb"] = in.programAfter.rss - in.program.rss;
            c["service_rss_start_mb"] = in.service.rss;
            c["service_rss_end_mb"] = in.serviceAfter.rss;
            c["service_pss_start_mb"] = in.service.pss;
            c["service_pss_end_mb"] = in.serviceAfter.pss;
            c["service_rss_growth_mb"] = in.serviceAfter.rss - in.service.rss;
            c["program_cpu_pct"] = in.programCpu;
            c["bare_window_rss_start_mb"] = bare.program.rss;
            c["bare_window_rss_growth_mb"] = bare.programAfter.rss - bare.program.rss;
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}

BENCHMARK(BM_ProgramIdleAgainstBareQt)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ProgramIdleHourGrowth)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_ProgramStartAgainstMinimalTray)
    ->Iterations(dovra::bench::smokeRun() ? 1 : 5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
