/*
 * Measures two length helpers, for UTF-16 units and for grapheme clusters, against a bare byte
 * loop. Each benchmark builds its text once before timing and reports throughput from the text's
 * real size, so the three can be compared size by size.
 */
#include "BenchSizes.hpp"

#include "foundation/Text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// Latin with accents, CJK, ZWJ family, flag, skin tone, combining mark and CRLF, repeated to
// about `bytes`.
std::string mixedText(std::size_t bytes) {
    const std::string chunk =
        "Hello w\u00F6rld, \u6F22\u5B57\u304B\u306A \U0001F469\u200D\U0001F469\u200D\U0001F467 "
        "\U0001F1EF\U0001F1F5 \U0001F44D\U0001F3FD cafe\u0301\r\n";
    // Whole chunks only, so no character is cut: a chunk is 72 bytes in UTF-8, so a request for
    // 1024 gives 14 chunks, 1008 bytes.
    std::string text;
    while (text.size() + chunk.size() <= bytes) text += chunk;
    return text.empty() ? chunk : text;
}

// Baseline: a bare byte loop counting UTF-16 units of valid UTF-8, the least any length
// helper must do.
void BM_BaselineByteLoop(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::size_t units = 0;
        for (char c : text) {
            // Plain char may be signed, and then no byte would reach 0xF0 below.
            auto byte = static_cast<std::uint8_t>(c);
            units += (byte & 0xC0) != 0x80;
            // A lead byte from 0xF0 up starts a code point above U+FFFF, which needs a surrogate
            // pair: F0 9F 91 A9 counts 2 for F0 and 0 for the rest.
            units += byte >= 0xF0;
        }
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_Utf16Length(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(dovra::utf16Length(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_GraphemeCount(benchmark::State& state) {
    const std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(dovra::graphemeCount(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {1 << 10, 1 << 16, 1 << 20});
}

BENCHMARK(BM_BaselineByteLoop)->Apply(sizes);
BENCHMARK(BM_Utf16Length)->Apply(sizes);
BENCHMARK(BM_GraphemeCount)->Apply(sizes);

}  // namespace
