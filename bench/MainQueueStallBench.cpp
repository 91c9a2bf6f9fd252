// How long the program's real main queue (the Qt event loop, through the app's QtMainQueue)
// goes without a 1 ms heartbeat while a flow runs on it over stores on the machine's real disk,
// each case printed as a ratio to the longest gap of the same loop idle in the same run
// (target: under 3, and no gap over one 60 Hz frame). Other MainQueueStall*.cpp files add their
// cases to this program.

#include "MainQueueStall.hpp"

#include <benchmark/benchmark.h>

namespace dovra::bench {
namespace {

// The loop idle against itself: how far two idle spans of the same run differ.
void BM_StallIdleLoop(benchmark::State& state) {
    (void)stallLoop();
    HeartbeatGaps again;
    for (auto _ : state) again = idleHeartbeat(idleSpan());
    reportStall(state, again, idleHeartbeat(idleSpan()));
}
BENCHMARK(BM_StallIdleLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::bench
