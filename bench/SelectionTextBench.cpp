// Splitting a selection into chunks and joining the answers back, against the least any
// cluster-aware split must do: one walk of the text by ICU's grapheme break iterator. Both run
// in turn on the same text in every iteration; the counters give their mean times and the
// ratio (goal: within 3x).
#include "BenchBaseline.hpp"
#include "BenchSizes.hpp"

#include "selection/SelectionText.hpp"

#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// Latin and CJK sentences with line breaks, repeated to about `bytes`.
std::string selectionText(std::size_t bytes) {
    const std::string piece =
        "The quick brown fox jumps over the lazy dog. Caf\u00E9 na\u00EFve r\u00E9sum\u00E9!\n"
        "\u6F22\u5B57\u3068\u304B\u306A\u306E\u6587\u3067\u3059\u3002\u4E2D\u6587\u4E5F\u53EF"
        "\u4EE5\uFF01\r\n"
        "Line without an end but with spaces and \U0001F44D\U0001F3FD emoji ";
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    return text.empty() ? piece : text;
}

std::size_t bareClusterWalk(const std::string& text, icu::BreakIterator& breaks) {
    UErrorCode status = U_ZERO_ERROR;
    UText ut = UTEXT_INITIALIZER;
    utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
    breaks.setText(&ut, status);
    dovra::bench::check(U_SUCCESS(status));
    std::size_t clusters = 0;
    for (std::int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
        ++clusters;
    }
    utext_close(&ut);
    return clusters;
}

void BM_SplitAndJoinAgainstAClusterWalk(benchmark::State& state) {
    const std::string text = selectionText(static_cast<std::size_t>(state.range(0)));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    dovra::bench::check(U_SUCCESS(status));

    const auto micros = dovra::bench::alternatingMicros(
        state, [&] { benchmark::DoNotOptimize(bareClusterWalk(text, *breaks)); },
        [&] {
            const std::vector<dovra::TextPart> parts =
                dovra::TextParts::split(text, dovra::TextParts::limit);
            std::vector<std::string> answers;
            answers.reserve(parts.size());
            for (const dovra::TextPart& part : parts) answers.push_back(part.content);
            benchmark::DoNotOptimize(dovra::TextParts::join(parts, answers));
        });
    state.counters["walk_us"] = micros[0];
    state.counters["split_join_us"] = micros[1];
    state.counters["ratio"] = micros[1] / micros[0];
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void sizes(benchmark::internal::Benchmark* b) { dovra::bench::applySizes(b, {1 << 14, 1 << 20}); }

BENCHMARK(BM_SplitAndJoinAgainstAClusterWalk)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace
