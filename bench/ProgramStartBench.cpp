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

#include "ProgramDesk.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;
using dovra::bench::program::Desk;
using dovra::bench::program::deskOrSkip;

void BM_ProgramStartAgainstMinimalTray(benchmark::State& state) {
    std::unique_ptr<Desk> desk = deskOrSkip(state);
    if (!desk) return;
    double programStart = 0, programIdle = 0, minimalStart = 0, minimalIdle = 0;
    double signedInStart = 0, signedInIdle = 0;
    // Unmeasured first starts: the desktop's own first-time costs (the tray host's first layout,
    // the server's first fonts) fell on whichever start came first.
    try {
        desk->run(DOVRA_VOICE_PROGRAM);
        desk->run(DOVRA_MINIMAL_TRAY);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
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
    state.counters["signed_in_start_ratio"] = minimalStart > 0 ? signedInStart / minimalStart : 0.0;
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
// Only a build that lets the program's timers run faster (DOVRA_TIMER_SPEEDUP_KNOB, as
// scripts/bench builds) has it.
#ifdef DOVRA_TIMER_SPEEDUP_KNOB
void BM_ProgramIdleHourGrowth(benchmark::State& state) {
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

#endif

BENCHMARK(BM_ProgramIdleAgainstBareQt)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#ifdef DOVRA_TIMER_SPEEDUP_KNOB
BENCHMARK(BM_ProgramIdleHourGrowth)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

BENCHMARK(BM_ProgramStartAgainstMinimalTray)
    ->Iterations(dovra::bench::smokeRun() ? 1 : 5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
