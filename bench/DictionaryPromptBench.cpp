// The dictionary's prompt text, which every voice, polish and meeting request carries, against
// a plain loop that joins the same strings with a byte count in place of the UTF-16 count.
// The store's cost is the ratio of the two: reading the cached list under the lock and
// measuring each line in UTF-16 units.

#include "BenchSizes.hpp"

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "storage/SealedFile.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictionaryStore.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include "BenchFolder.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dovra::bench::BenchFolder;

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// Names, Japanese terms with readings, accented words: what users keep in a dictionary.
std::vector<dovra::DictionaryTerm> makeTerms(long count) {
    std::vector<dovra::DictionaryTerm> terms;
    for (long i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        switch (i % 3) {
            case 0:
                terms.push_back({"id-" + n, "Kubernetes cluster " + n, "k8s, kube"});
                break;
            case 1:
                terms.push_back({"id-" + n, "\u6771\u4EAC\u652F\u793E" + n,
                                 "\u3068\u3046\u304D\u3087\u3046\u3001Tokyo"});
                break;
            default:
                terms.push_back({"id-" + n, "Gr\u00FC\u00DFe " + n + " \U0001F44B", ""});
        }
    }
    return terms;
}

// A store whose file holds the terms, already read once (requests find the list cached).
struct Setup {
    explicit Setup(long count) : terms(makeTerms(count)) {
        auto box = std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
        dovra::Json list = dovra::Json::array();
        for (const auto& t : terms) {
            list.push_back({{"id", t.id}, {"term", t.term}, {"aliases", t.aliases}});
        }
        dovra::SealedFile{folder.path() / "dictionary.sealed", box}.save(list);
        store = std::make_unique<dovra::DictionaryStore>(folder.path(), box);
        if (store->terms().size() != terms.size()) throw std::runtime_error("store not loaded");
    }

    BenchFolder folder;
    std::vector<dovra::DictionaryTerm> terms;
    std::unique_ptr<dovra::DictionaryStore> store;
};

// The same lines joined the plainest way, measured in bytes.
std::string plainLoop(const std::vector<dovra::DictionaryTerm>& terms, std::size_t budget) {
    std::string text;
    std::size_t total = 0;
    for (const auto& t : terms) {
        std::size_t cost = t.term.size() + 1 + (t.aliases.empty() ? 0 : 1 + t.aliases.size());
        if (total + cost > budget) continue;
        if (total != 0) text += '\n';
        text += t.term;
        if (!t.aliases.empty()) {
            text += '\t';
            text += t.aliases;
        }
        total += cost;
    }
    return text;
}

void BM_PlainLoop(benchmark::State& state, std::size_t budget) {
    Setup setup(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(plainLoop(setup.terms, budget));
}

void BM_PromptText(benchmark::State& state, std::size_t budget) {
    Setup setup(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(setup.store->promptText(budget));
}

// Both in alternation, so the machine's drift falls on each alike; "ratio" is the store's
// time over the plain loop's.
void BM_PromptOverPlainLoop(benchmark::State& state, std::size_t budget) {
    Setup setup(state.range(0));
    using Clock = std::chrono::steady_clock;
    Clock::duration plain{};
    Clock::duration store{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(plainLoop(setup.terms, budget));
        auto t1 = Clock::now();
        benchmark::DoNotOptimize(setup.store->promptText(budget));
        auto t2 = Clock::now();
        plain += t1 - t0;
        store += t2 - t1;
    }
    auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["plainLoop_us"] = micros(plain);
    state.counters["promptText_us"] = micros(store);
    state.counters["ratio"] = micros(store) / micros(plain);
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {200, 2000});
    b->Unit(benchmark::kMicrosecond);
}

// Budget 1000 is what requests ask for; the unlimited budget formats every line.
BENCHMARK_CAPTURE(BM_PlainLoop, budget1000, std::size_t{1000})->Apply(sizes);
BENCHMARK_CAPTURE(BM_PromptText, budget1000, std::size_t{1000})->Apply(sizes);
BENCHMARK_CAPTURE(BM_PromptOverPlainLoop, budget1000, std::size_t{1000})->Apply(sizes);
BENCHMARK_CAPTURE(BM_PlainLoop, unlimited, kUnlimited)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PromptText, unlimited, kUnlimited)->Apply(sizes);
BENCHMARK_CAPTURE(BM_PromptOverPlainLoop, unlimited, kUnlimited)->Apply(sizes);

}  // namespace
