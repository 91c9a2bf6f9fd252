#pragma once

// What the main-queue stall cases share: one Qt application and the program's own main queue
// over it, a folder on the machine's real disk, and the report of a flow's longest heartbeat gap
// against the same loop idle in the same run. Each MainQueueStall*.cpp adds cases to the one
// bench_MainQueueStallBench program.

#include "BenchSizes.hpp"
#include "MainQueueHeartbeat.hpp"

#include "shell/QtMainQueue.hpp"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace dovra::bench {

// The application object and the main queue over its event loop, made once on the benchmark
// thread (the main thread) and kept for the program's life.
struct StallLoop {
    QCoreApplication* app = nullptr;
    std::shared_ptr<QtMainQueue> queue;
};

inline StallLoop& stallLoop() {
    static StallLoop loop = [] {
        static int argc = 1;
        static char name[] = "bench_MainQueueStallBench";
        static char* argv[] = {name, nullptr};
        StallLoop made;
        made.app = new QCoreApplication(argc, argv);  // lives until exit
        made.queue = std::make_shared<QtMainQueue>();
        return made;
    }();
    return loop;
}

// A private folder on the machine's real disk (beside the working directory, never a tmpfs),
// removed at the end.
class RealDiskFolder {
public:
    RealDiskFolder() {
        std::string pattern = (std::filesystem::current_path() / "dovra-stall-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~RealDiskFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    RealDiskFolder(const RealDiskFolder&) = delete;
    RealDiskFolder& operator=(const RealDiskFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// How long the idle loop is watched for the baseline of each case.
inline std::chrono::milliseconds idleSpan() {
    return smokeRun() ? std::chrono::milliseconds(50) : std::chrono::milliseconds(1000);
}

// The idle loop watched as long as `flow` ran (at least idleSpan): on a busy machine the longest
// gap of a window grows with its length, so the flow and its baseline get windows of one length.
inline HeartbeatGaps idleAsLong(const HeartbeatGaps& flow) {
    return idleHeartbeat(
        std::max(idleSpan(), std::chrono::duration_cast<std::chrono::milliseconds>(flow.span)));
}

// Counters of one case: the flow's longest gap, the idle loop's, their ratio (target under 3)
// and whether a gap passed one 60 Hz frame.
inline void reportStall(benchmark::State& state, const HeartbeatGaps& flow,
                        const HeartbeatGaps& idle) {
    const double flowMs = std::chrono::duration<double, std::milli>(flow.longest).count();
    const double idleMs = std::chrono::duration<double, std::milli>(idle.longest).count();
    state.counters["gap_ms"] = flowMs;
    state.counters["idle_gap_ms"] = idleMs;
    state.counters["ratio"] = flowMs / std::max(idleMs, 1e-3);
    state.counters["over_frame"] = flowMs > 1000.0 / 60.0 ? 1 : 0;
    state.counters["beats"] = flow.beats;
}

}  // namespace dovra::bench
