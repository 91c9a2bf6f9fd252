// What the built program and its embedded service keep, from start to an idle day, beside a
// bare Qt 6 Widgets program with a tray icon and a shown window of the program's main window's
// size, all in the same run. Resident and proportional sizes (smaps_rollup), in MB:
//   a: signed out, idle;
//   b: signed in, idle, on-device input off; and the CPU of both processes over an idle minute;
//   c: after one dictation through the service and the recogniser's quiet time;
//   d: on-device input on (a start of its own, the network held offline so the take goes on the
//      device), after one on-device take;
//   e: d after the quiet time.
// The quiet time is shortened through DOVRA_RECOGNIZER_QUIET_SECONDS. A take holds the right
// Super key while a recording plays into a virtual microphone; it has finished when the
// account's history holds it. finish_*_ms is from the key's release to that entry: the service's
// first take, the program's first on-device take, a second one with the model kept and one after
// the model was let go (loaded while the take records, waited for at its finish).
// Beside the bare program, the floor: the bare program loading every library the program links
// (none called); and the bare program after drawing a take's panel once (bare_drawn). What (c)
// and (e) hold beyond (b) is printed by mapping, to see what stays.
// DOVRA_BENCH_PROGRAM may name another build of the program (an earlier one, to hold against).
// Last, in this process: what each load and close of the recogniser's libraries, and of the codec
// libraries, leaves behind (their own state they never free, the loader's), against the process
// after the first one.

#include "ProgramDesk.hpp"

#include "audio/AACEncoder.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/FfmpegCalls.hpp"
#include "platform/FfmpegSupport.hpp"
#include "platform/LateLibrary.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/TempoFilter.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "storage/SecureBox.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/HistoryStore.hpp"
#include "tests/audio/VirtualMicrophone.hpp"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using dovra::bench::program::cpuSeconds;
using dovra::bench::program::Desk;
using dovra::bench::program::deskOrSkip;
using dovra::bench::program::Sizes;
using dovra::bench::program::sizesOf;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

// The program's dictations so far, read from its account's history with the key it keeps in
// the Secret Service; nothing while the account is not there yet.
std::optional<std::size_t> dictations(const fs::path& home) {
    const fs::path accounts = home / "data" / "DovraVoice" / "accounts";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(accounts, error)) {
        if (!entry.is_directory()) continue;
        const std::optional<dovra::Bytes> key = dovra::KeychainSecretStore("com.ostrel.voice")
                                                    .read(dovra::DovraSession::storageKeyName);
        if (!key) return std::nullopt;
        dovra::HistoryStore history(entry.path(), std::make_shared<dovra::SecureBox>(*key));
        std::size_t count = 0;
        for (const dovra::HistoryEntry& item : history.entries()) {
            if (item.source == "dictation") ++count;
        }
        return count;
    }
    return std::nullopt;
}

class Dictating {
public:
    Dictating(Desk& desk, dovra::test::VirtualMicrophone& microphone)
        : desk_(desk), microphone_(microphone) {}

    // One take of the recording through `program`; answers the milliseconds from the key's
    // release to the history's new entry.
    double take(const Desk::Started& program) {
        const std::size_t before = dictations(program.home.path()).value_or(0);
        bool capturing = false;
        // A press while the account still opens starts nothing; the user presses again.
        for (int press = 0; press < 3 && !capturing; ++press) {
            key(true);
            capturing = waitFor([&] { return this->capturing(program.pid()); }, 10s);
            if (!capturing) {
                key(false);
                std::this_thread::sleep_for(500ms);
            }
        }
        if (!capturing) throw std::runtime_error("the program never opened the microphone");
        microphone_.run({"paplay", "--device=spk", "--raw", "--format=s16le", "--rate=16000",
                         "--channels=1", kRecording});
        // The sound server hands the last of it on a moment after paplay ends.
        std::this_thread::sleep_for(400ms);
        key(false);
        const auto released = SteadyClock::now();
        const bool heard =
            waitFor([&] { return dictations(program.home.path()).value_or(0) > before; }, 60s, 5ms);
        if (!heard) throw std::runtime_error("the take never reached the history");
        return dovra::bench::millis(SteadyClock::now() - released);
    }

private:
    void key(bool press) {
        XTestFakeKeyEvent(desk_.display, XKeysymToKeycode(desk_.display, XK_Super_R), press,
                          CurrentTime);
        XSync(desk_.display, False);
    }

    // Whether a capture stream of `pid` is open on the microphone.
    bool capturing(pid_t pid) {
        try {
            const std::string streams = microphone_.capture({"pactl", "list", "source-outputs"});
            return streams.find("application.process.id = \"" + std::to_string(pid) + "\"") !=
                   std::string::npos;
        } catch (const std::exception&) {
            return false;
        }
    }

    template <typename Probe>
    static bool waitFor(Probe probe, std::chrono::milliseconds limit,
                        std::chrono::milliseconds step = 100ms) {
        const auto deadline = SteadyClock::now() + limit;
        while (!probe()) {
            if (SteadyClock::now() > deadline) return false;
            std::this_thread::sleep_for(step);
        }
        return true;
    }

    Desk& desk_;
    dovra::test::VirtualMicrophone& microphone_;
};

// What holds a process's resident pages, in MB, by mapping: each file (pages read from it, and
// its pages written, anonymous), the heap and the unnamed regions (other threads' allocator
// arenas and stacks, libraries' zeroed data).
struct Held {
    double file = 0;
    double anonymous = 0;
};
using Holders = std::map<std::string, Held>;

Holders holdersOf(pid_t pid) {
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    Holders holders;
    Held* current = nullptr;
    double rss = 0;
    double anonymous = 0;
    auto close = [&] {
        if (current == nullptr) return;
        current->file += rss - anonymous;
        current->anonymous += anonymous;
    };
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {
            // A mapping's header: range, permissions, offset, device, inode, then its name.
            std::string permissions, offset, device, inode, name;
            fields >> permissions >> offset >> device >> inode;
            std::getline(fields >> std::ws, name);
            if (name.empty()) {
                name = "[anonymous]";
            } else if (name.front() == '/') {
                name = fs::path(name).filename();
            }
            close();
            current = &holders[name];
            rss = anonymous = 0;
            continue;
        }
        double kilobytes = 0;
        if (first == "Rss:" && fields >> kilobytes) rss = kilobytes / 1024.0;
        if (first == "Anonymous:" && fields >> kilobytes) anonymous = kilobytes / 1024.0;
    }
    close();
    return holders;
}

// Prints what `later` holds beyond `base` (at least a tenth of a MB), most first.
void printGrowth(const std::string& title, const Holders& base, const Holders& later) {
    struct Row {
        std::string name;
        double file;
        double anonymous;
    };
    std::vector<Row> rows;
    double fileTotal = 0;
    double anonymousTotal = 0;
    for (const auto& [name, held] : later) {
        const Held before = base.contains(name) ? base.at(name) : Held{};
        const Row row{name, held.file - before.file, held.anonymous - before.anonymous};
        fileTotal += row.file;
        anonymousTotal += row.anonymous;
        if (std::abs(row.file) + std::abs(row.anonymous) >= 0.1) rows.push_back(row);
    }
    for (const auto& [name, held] : base) {
        if (!later.contains(name) && held.file + held.anonymous >= 0.1)
            rows.push_back({name, -held.file, -held.anonymous});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.file + a.anonymous > b.file + b.anonymous;
    });
    std::fprintf(stderr, "%s: %+.1f MB file-backed, %+.1f MB anonymous\n", title.c_str(), fileTotal,
                 anonymousTotal);
    for (const Row& row : rows) {
        std::fprintf(stderr, "  %-44s file %+7.1f  anonymous %+7.1f\n", row.name.c_str(), row.file,
                     row.anonymous);
    }
}

struct Both {
    Sizes program;
    Sizes service;
    Holders holders;
};
Both sizesOfBoth(const Desk::Started& started) {
    Desk::settle(started.pid());
    Both both{sizesOf(started.pid()), {}, holdersOf(started.pid())};
    if (const auto service = started.service()) both.service = sizesOf(*service);
    return both;
}

void put(benchmark::State& state, const std::string& name, const Both& both) {
    state.counters[name + "_program_rss_mb"] = both.program.rss;
    state.counters[name + "_program_pss_mb"] = both.program.pss;
    state.counters[name + "_service_rss_mb"] = both.service.rss;
    state.counters[name + "_service_pss_mb"] = both.service.pss;
}

std::string programToRun() {
    const char* chosen = std::getenv("DOVRA_BENCH_PROGRAM");
    return chosen != nullptr && *chosen ? chosen : DOVRA_VOICE_PROGRAM;
}

double ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

void BM_ProgramMemoryAgainstBareQt(benchmark::State& state) {
    std::unique_ptr<Desk> desk = deskOrSkip(state, true);
    if (!desk) return;
    const bool smoke = dovra::bench::smokeRun();
    const auto minute = smoke ? 5s : 60s;
    const auto quiet = smoke ? 10s : 30s;
    const std::string voice = programToRun();
    for (auto _ : state) {
        try {
            dovra::test::VirtualMicrophone microphone;
            Dictating dictating(*desk, microphone);
            const std::vector<std::string> environment{
                "PULSE_SERVER=" + microphone.server(),
                "DOVRA_RECOGNIZER_QUIET_SECONDS=" + std::to_string(quiet.count())};
            auto& c = state.counters;

            const Desk::Run bare = desk->run(DOVRA_MINIMAL_TRAY, false, {"--window"}, minute);
            c["bare_rss_mb"] = bare.program.rss;
            c["bare_pss_mb"] = bare.program.pss;
            c["bare_cpu_pct"] = bare.programCpu;

            // What drawing a take's panel once leaves in the bare program (shown and hidden
            // again before it is measured): part of what (c) and (e) hold beyond (b).
            Sizes drawn;
            {
                Desk::Options popup;
                popup.arguments = {"--window", "--popup"};
                const auto started = desk->start(DOVRA_MINIMAL_TRAY, popup);
                std::this_thread::sleep_for(5s);
                Desk::settle(started->pid());
                drawn = sizesOf(started->pid());
            }
            c["bare_drawn_rss_mb"] = drawn.rss;
            c["bare_drawn_to_bare_rss"] = ratio(drawn.rss, bare.program.rss);

            // The floor: the same bare program with every library the program links loaded.
            const Desk::Run floor = desk->run(DOVRA_MINIMAL_TRAY_LINKED, false, {"--window"});
            c["floor_rss_mb"] = floor.program.rss;
            c["floor_pss_mb"] = floor.program.pss;

            const Desk::Run out = desk->run(voice);
            put(state, "a", {out.program, out.service, {}});

            Desk::Options off;
            off.signedIn = true;
            off.environment = environment;
            Both b, after;
            {
                const auto started = desk->start(voice, off);
                b = sizesOfBoth(*started);
                const pid_t program = started->pid();
                const pid_t service = started->service().value_or(0);
                const double programBefore = cpuSeconds(program);
                const double serviceBefore = service ? cpuSeconds(service) : 0;
                std::this_thread::sleep_for(minute);
                const auto seconds = static_cast<double>(minute.count());
                c["b_program_cpu_pct"] = 100 * (cpuSeconds(program) - programBefore) / seconds;
                c["b_service_cpu_pct"] =
                    service ? 100 * (cpuSeconds(service) - serviceBefore) / seconds : 0;
                c["finish_service_ms"] = dictating.take(*started);
                c["taken_program_rss_mb"] = sizesOf(program).rss;
                c["taken_service_rss_mb"] = service ? sizesOf(service).rss : 0;
                std::this_thread::sleep_for(quiet + 5s);
                after = sizesOfBoth(*started);
            }
            put(state, "b", b);
            put(state, "c", after);
            printGrowth("c beyond b, program", b.holders, after.holders);

            // The smoke run proves the states above; under the sanitizers an on-device take
            // outlasts the route's wait for its recogniser.
            if (smoke) {
                state.SetIterationTime(1);
                continue;
            }
            Desk::Options on = off;
            on.environment.push_back("DOVRA_NETWORK_OVERRIDE=offline");
            on.configure = [](dovra::UserDefaults& defaults) {
                defaults.set(std::string(dovra::OfflineInputSettings::enabledKey), true);
                defaults.set(std::string(dovra::OfflineInputSettings::languageKey),
                             std::string("en-US"));
                defaults.set(dovra::OfflineInputSettings::readyKey("en-US"), true);
            };
            Both d, e;
            {
                const auto started = desk->start(voice, on);
                c["finish_first_ms"] = dictating.take(*started);
                d = sizesOfBoth(*started);
                c["finish_kept_ms"] = dictating.take(*started);
                std::this_thread::sleep_for(quiet + 5s);
                e = sizesOfBoth(*started);
                c["finish_after_release_ms"] = dictating.take(*started);
            }
            put(state, "d", d);
            put(state, "e", e);
            printGrowth("e beyond b, program", b.holders, e.holders);

            c["b_program_to_bare_rss"] = ratio(b.program.rss, bare.program.rss);
            c["b_program_to_bare_pss"] = ratio(b.program.pss, bare.program.pss);
            c["c_program_to_bare_rss"] = ratio(after.program.rss, bare.program.rss);
            c["c_program_to_bare_pss"] = ratio(after.program.pss, bare.program.pss);
            c["b_program_to_floor_rss"] = ratio(b.program.rss, floor.program.rss);
            c["b_program_to_floor_pss"] = ratio(b.program.pss, floor.program.pss);
            c["floor_to_bare_rss"] = ratio(floor.program.rss, bare.program.rss);
            c["c_program_to_b_rss"] = ratio(after.program.rss, b.program.rss);
            c["e_program_to_b_rss"] = ratio(e.program.rss, b.program.rss);
            c["e_program_to_b_pss"] = ratio(e.program.pss, b.program.pss);
            c["finish_after_release_to_kept"] =
                ratio(c["finish_after_release_ms"], c["finish_kept_ms"]);
            state.SetIterationTime(1);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
}

BENCHMARK(BM_ProgramMemoryAgainstBareQt)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

double ownResidentMb() { return sizesOf(::getpid()).rss; }

// What the allocator has handed out and not had back, in KB.
double inUseKb() { return static_cast<double>(mallinfo2().uordblks) / 1024; }

// Runs `cycle` a first time (what stays for good), then `cycles - 1` times more, timed, and puts
// what the process holds after them against after the first: its resident size and what the
// allocator has handed out and not had back. Answers the latter per cycle, in KB.
double growthOverCycles(benchmark::State& state, int cycles, const std::function<void()>& cycle) {
    const double first = ownResidentMb();
    const double inUseFrom = inUseKb();
    const auto start = SteadyClock::now();
    for (int i = 1; i < cycles; ++i) cycle();
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - start).count());
    const double inUse = (inUseKb() - inUseFrom) / (cycles - 1);
    const double last = ownResidentMb();
    state.counters["cycles"] = cycles;
    state.counters["after_first_rss_mb"] = first;
    state.counters["after_last_rss_mb"] = last;
    state.counters["kb_per_cycle"] = 1024 * (last - first) / (cycles - 1);
    state.counters["last_to_first_rss"] = ratio(last, first);
    state.counters["in_use_kb_per_cycle"] = inUse;
    return inUse;
}

void BM_RecogniserLoadsAndClosesAgainstTheFirst(benchmark::State& state) {
    using dovra::MoonshineBackend;
    if (!MoonshineBackend::modelRoot()) {
        state.SkipWithError("the recogniser is not laid out; run scripts/install-deps");
        return;
    }
    const int cycles = dovra::bench::smokeRun() ? 3 : 50;
    auto cycle = [] {
        MoonshineBackend::warmUp();
        while (!MoonshineBackend::loaded()) std::this_thread::sleep_for(5ms);
        MoonshineBackend::settle();  // loaded
        MoonshineBackend::release();
        MoonshineBackend::settle();  // destroyed and closed
    };
    for (auto _ : state) {
        cycle();
        growthOverCycles(state, cycles, cycle);
        state.counters["closed"] = dovra::test::mapsFile(::getpid(), "libonnxruntime.so") ? 0 : 1;
    }
}

BENCHMARK(BM_RecogniserLoadsAndClosesAgainstTheFirst)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_CodecLibrariesLoadAndCloseAgainstTheFirst(benchmark::State& state) {
    const int cycles = dovra::bench::smokeRun() ? 3 : 50;
    // Two seconds at 16 kHz of two tones, a voice's range.
    std::vector<std::int16_t> speech(32000);
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        speech[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 220 * t) +
                                              3000 * std::sin(2 * M_PI * 1320 * t));
    }
    bool closed = true;
    // What a take and a playback do with them: encode, decode and resample, change the tempo.
    auto cycle = [&] {
        benchmark::DoNotOptimize(
            dovra::AudioDecoder::decodeBytes(dovra::AACEncoder::encode(speech, 0)));
        {
            dovra::TempoFilter tempo(1.5);
            std::vector<std::int16_t> out;
            tempo.push(speech, out);
            tempo.finish(out);
        }
        closed = dovra::ffmpeg::closeUnheld() && closed;
    };
    // The floor: the same libraries opened and closed and nothing called, which leaves the
    // loader's records and what their own constructors keep.
    auto bareCycle = [] {
        // As the program opens them: what their constructors keep for good is not a leak.
        const dovra::LibraryStateScope own;
        std::vector<void*> opened;
        for (const dovra::LateLibrary* library :
             {&dovra::ffmpeg::avutil, &dovra::ffmpeg::swresample, &dovra::ffmpeg::avcodec,
              &dovra::ffmpeg::avformat, &dovra::ffmpeg::avfilter}) {
            opened.push_back(::dlopen(library->soname(), RTLD_NOW | RTLD_LOCAL));
        }
        for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
            if (*it != nullptr) ::dlclose(*it);
        }
    };
    for (auto _ : state) {
        cycle();
        const double floorFrom = inUseKb();
        for (int i = 1; i < cycles; ++i) bareCycle();
        const double floorInUse = (inUseKb() - floorFrom) / (cycles - 1);

        const double inUse = growthOverCycles(state, cycles, cycle);
        state.counters["floor_in_use_kb_per_cycle"] = floorInUse;
        state.counters["in_use_to_floor"] = ratio(inUse, floorInUse);
        state.counters["closed"] = closed ? 1 : 0;
    }
}

BENCHMARK(BM_CodecLibrariesLoadAndCloseAgainstTheFirst)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
