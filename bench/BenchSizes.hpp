#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>

namespace dovra::bench {

// A smoke run (DOVRA_BENCH_SMOKE=1): the test command proving every benchmark still runs.
inline bool smokeRun() {
    const char* smoke = std::getenv("DOVRA_BENCH_SMOKE");
    return smoke != nullptr && smoke[0] == '1';
}

inline double millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Registers the sizes a benchmark runs at; a smoke run (DOVRA_BENCH_SMOKE=1) keeps only the
// smallest, so the test command can prove every benchmark still runs without paying for it.
inline void applySizes(benchmark::internal::Benchmark* b, std::initializer_list<long> sizes) {
    const bool onlySmallest = smokeRun();
    for (long size : sizes) {
        b->Arg(size);
        if (onlySmallest) break;
    }
}

}  // namespace dovra::bench
