// The sync and privacy page's read against the bare read in the same run: `refresh` over a sync
// state whose outbox holds a full history (500 memos) and 2,000 dictionary terms, against one
// `SyncStore::state()` of the same file (`ratio`, target within 1.2x).

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "account/SyncPrivacyModel.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Json.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "storage/SecureBox.hpp"
#include "sync/SyncState.hpp"
#include "sync/SyncStore.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

// Appends straight to the given state's outbox, so it has to run inside a store update for the
// operations to be kept. `text` only reaches memos: memo 7 gets the text followed by " 7", while
// any other collection gets "Term 7" and a fixed alias.
void queue(dovra::SyncState& state, const std::string& collection, int count,
           const std::string& text) {
    for (int i = 0; i < count; ++i) {
        const dovra::Json payload =
            collection == "memo"
                ? dovra::Json{{"text", text + " " + std::to_string(i)},
                              {"createdAt", 1'700'000'000'000 + i},
                              {"source", "mac"}}
                : dovra::Json{{"term", "Term " + std::to_string(i)}, {"aliases", "alias"}};
        const std::string bytes = dovra::dumpSorted(payload);
        state.outbox.push_back(dovra::SyncOp{
            dovra::newUuidLowercase(), collection, dovra::newUuidLowercase(), 0, false,
            dovra::Bytes(bytes.begin(), bytes.end()), 1'700'000'000'000 + i, false});
    }
}

void BM_RefreshOverStateRead(benchmark::State& state) {
    // Declared first so that it is destroyed last, after the account that keeps its files under
    // this path.
    dovra::bench::BenchFolder folder;
    // Never asked: the page's read makes no call.
    auto api = std::make_shared<dovra::DovraAPI>(
        "http://127.0.0.1:9", std::make_shared<dovra::URLSessionTransport>("bench"),
        [](bool, std::stop_token) { return std::string("token"); });
    auto account = std::make_shared<dovra::DovraAccount>(
        dovra::SignedInUser{"bench-user", "b@example.com"}, api,
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32)), folder.path(),
        std::make_shared<dovra::InMemoryUserDefaults>(), std::vector<std::string>{});
    const std::string sentence(120, 'w');
    // One update takes in both collections before anything is timed. With a range of 500 the
    // outbox ends at 500 + 2,000 = 2,500 operations.
    account->syncStore()->update([&](dovra::SyncState& sync) {
        sync.scopes = {"dictionary", "memo", "pref"};
        queue(sync, "memo", static_cast<int>(state.range(0)), sentence);
        queue(sync, "dictionary", 2000, sentence);
    });
    auto mainQueue = std::make_shared<dovra::ManualMainQueue>();
    auto pool = std::make_shared<dovra::ThreadPool>();
    auto screen = dovra::SyncPrivacyModel::create(account, mainQueue, pool);

    std::size_t pending = 0;
    // The order of the two lambdas fixes the order of the results: `micros[0]` is the page's
    // refresh and `micros[1]` the bare state read.
    const auto micros = dovra::bench::alternatingMicros(
        state,
        [&] {
            // The read runs in the pool; the page has it once the main queue takes its answer.
            screen->refresh();
            // Waiting here is part of the timed work; without it only the start of the read would
            // be measured, and the next refresh could begin while this one was still reading.
            mainQueue->runUntil([&] { return !screen->reading(); }, std::chrono::seconds(30));
        },
        [&] { pending = account->syncStore()->state().outbox.size(); });
    // Both sides must have counted the same outbox, 2,500 for a range of 500, or the ratio would
    // compare different work. `pending` holds the count of the last bare read.
    if (screen->pending() != static_cast<std::int64_t>(pending)) {
        state.SkipWithError("the page read another outbox");
    }
    state.counters["refresh_us"] = micros[0];
    state.counters["state_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
    // Closed while the screen, pool and queue that work with the account still exist.
    account->close();
}

}  // namespace

BENCHMARK(BM_RefreshOverStateRead)
    ->Apply([](benchmark::internal::Benchmark* b) { dovra::bench::applySizes(b, {500}); })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(dovra::bench::smokeRun() ? 2 : 60);
