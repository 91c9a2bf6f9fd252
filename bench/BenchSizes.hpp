#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <initializer_list>

namespace dovra::bench {

// Registers the sizes a benchmark runs at; a smoke run (DOVRA_BENCH_SMOKE=1) keeps only the
// smallest, so the test command can prove every benchmark still runs without paying for it.
inline void applySizes(benchmark::internal::Benchmark* b, std::initializer_list<long> sizes) {
    const char* smoke = std::getenv("DOVRA_BENCH_SMOKE");
    bool onlySmallest = smoke != nullptr && smoke[0] == '1';
    for (long size : sizes) {
        b->Arg(size);
        if (onlySmallest) break;
    }
}

}  // namespace dovra::bench
