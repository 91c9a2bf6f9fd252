// - One sync run of N changed items each way between two devices against the stand-in, against
//   the bare HTTP exchange of the same request bodies recorded and replayed in the same run.
// - Turning sync on with N memos in the history (500 is its limit), which queues each of them,
//   against the same turning on with an empty history followed by one write of as many.

#include "BareCurlPost.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"
#include "BenchStandin.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Uuid.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "storage/SecureBox.hpp"
#include "stores/HistoryStore.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncStore.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dovra::bench::kAgent;
using dovra::bench::kToken;
using dovra::bench::standin;

using Clock = std::chrono::steady_clock;

std::unique_ptr<dovra::DovraAccount> device(const std::filesystem::path& root) {
    auto transport = std::make_shared<dovra::URLSessionTransport>(kAgent);
    auto api = std::make_shared<dovra::DovraAPI>(
        standin().baseUrl(), transport, [](bool, std::stop_token) { return std::string(kToken); });
    return std::make_unique<dovra::DovraAccount>(
        dovra::SignedInUser{"bench-user", "b@example.com"}, api,
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32)), root,
        std::make_shared<dovra::InMemoryUserDefaults>(), std::vector<std::string>{});
}

// `count` changed memos waiting in the device's outbox, as its observers would have queued them.
void queueMemos(dovra::DovraAccount& account, int count, const std::string& tag) {
    // All the memos go in through a single update, which is what makes this the "one write" that
    // the seeding benchmark compares against.
    account.syncStore()->update([&](dovra::SyncState& state) {
        for (int i = 0; i < count; ++i) {
            const dovra::Json payload{{"text", tag + " memo " + std::to_string(i)},
                                      {"createdAt", 1'700'000'000'000 + i},
                                      {"source", "mac"}};
            const std::string text = dovra::dumpSorted(payload);
            // Fresh ids for every operation keep the memos of two devices from colliding, even
            // though both count from 0 and use the same times.
            state.outbox.push_back(dovra::SyncOp{
                dovra::newUuidLowercase(), "memo", dovra::newUuidLowercase(), 0, false,
                dovra::Bytes(text.begin(), text.end()), 1'700'000'000'000 + i, false});
        }
    });
}

// Each pass builds two new devices, times their sync run, then replays the logged requests with
// bare curl against a reset service and adds up the time of the run's share.
void BM_SyncRunOverBareExchange(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    double clientMs = 0;
    double bareMs = 0;
    for (auto _ : state) {
        dovra::bench::BenchFolder folder;
        standin().reset();
        standin().setTokens({kToken});
        auto a = device(folder.path() / "a");
        auto b = device(folder.path() / "b");
        a->sync()->enable({"memo"}, false);
        b->sync()->enable({"memo"}, false);
        queueMemos(*a, items, "a");
        queueMemos(*b, items, "b");
        // Marks where the run begins in the service's log. If enabling both devices took 4
        // requests, entries 0 to 3 are preparation and the run starts at entry 4.
        const std::size_t before = standin().requests().size();

        const auto start = Clock::now();
        // The first device goes twice because its first run comes before the second device has
        // sent anything; only the later one can fetch those memos.
        a->sync()->syncNow();
        b->sync()->syncNow();
        a->sync()->syncNow();
        clientMs += dovra::bench::millis(Clock::now() - start);
        // An outbox that still holds changes means the run did less than the full work, so its
        // time is dropped and no counters are set.
        if (a->syncStore()->pendingCount() != 0 || b->syncStore()->pendingCount() != 0) {
            state.SkipWithError("the run left changes unsent");
            return;
        }

        // The same requests, bare: every one of the account's exchanges replayed against a
        // fresh service, timing those of the run.
        const std::vector<dovra::test::RecordedRequest> log = standin().requests();
        standin().reset();
        standin().setTokens({kToken});
        BareCurlPost post(standin().baseUrl());
        double replayed = 0;
        for (std::size_t i = 0; i < log.size(); ++i) {
            const dovra::test::RecordedRequest& request = log[i];
            // Keeps only paths that start with the sync prefix. The index still counts the skipped
            // entries, so comparing it with `before` stays correct.
            if (request.path.rfind("/v1/sync/", 0) != 0) continue;
            post.at(standin().baseUrl() + request.target);
            post.use(
                {"Content-Type: application/json", std::string("Authorization: Bearer ") + kToken,
                 std::string("User-Agent: ") + kAgent},
                std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()),
                          request.body.size()));
            // The clock starts after the address, headers and body are set, leaving only the
            // exchange itself in the bare time.
            const auto sent = Clock::now();
            if (!post.perform()) throw std::runtime_error("a replayed request failed");
            // Requests from before the run are sent too, but not counted: the fresh service needs
            // them to reach the state in which the run's own requests were first answered.
            if (i >= before) replayed += dovra::bench::millis(Clock::now() - sent);
        }
        bareMs += replayed;
    }
    state.counters["client_ms"] = clientMs / static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bareMs / static_cast<double>(state.iterations());
    state.counters["ratio"] = bareMs > 0 ? clientMs / bareMs : 0;
}

BENCHMARK(BM_SyncRunOverBareExchange)
    ->Apply([](benchmark::internal::Benchmark* b) {
        // The size is per device, so 5000 means 10,000 memos queued across the two.
        dovra::bench::applySizes(b, {50, 5000});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Times enabling sync on a device with a filled history, then enabling it on an empty one plus a
// single outbox update of as many memos.
void BM_SeedOverOneWrite(benchmark::State& state) {
    const int memos = static_cast<int>(state.range(0));
    double seedMs = 0;
    double baselineMs = 0;
    for (auto _ : state) {
        dovra::bench::BenchFolder folder;
        standin().reset();
        standin().setTokens({kToken});
        auto a = device(folder.path() / "a");
        std::vector<dovra::HistoryEntry> entries;
        for (int i = 0; i < memos; ++i) {
            entries.emplace_back(dovra::newUuidLowercase(), "memo " + std::to_string(i),
                                 dovra::Date::fromMillisecondsSince1970(1'700'000'000'000 + i),
                                 "dictation", std::nullopt);
        }
        // The history is filled before sync is turned on and before the clock starts, so the timed
        // call finds every memo already there and has to queue them itself.
        a->history().upsertAll(entries);
        auto start = Clock::now();
        a->sync()->enable({"memo"}, true);
        seedMs += dovra::bench::millis(Clock::now() - start);
        // Checks for the exact number: with 500 memos, 499 or 501 waiting operations both end the
        // benchmark without counters.
        if (a->syncStore()->pendingCount() != static_cast<std::size_t>(memos)) {
            state.SkipWithError("turning sync on did not queue every memo");
            return;
        }

        // Made outside the timed part, like the first device, and with its own folder, so its
        // history is empty and enabling has no memos to queue.
        auto b = device(folder.path() / "b");
        start = Clock::now();
        b->sync()->enable({"memo"}, true);
        queueMemos(*b, memos, "b");
        baselineMs += dovra::bench::millis(Clock::now() - start);
    }
    state.counters["seed_ms"] = seedMs / static_cast<double>(state.iterations());
    state.counters["baseline_ms"] = baselineMs / static_cast<double>(state.iterations());
    // Both sides include one enabling, so a ratio of 1 means that seeding from the history costs
    // no more than writing the same number of operations at once. A baseline of zero gives 0
    // rather than a division by zero.
    state.counters["ratio"] = baselineMs > 0 ? seedMs / baselineMs : 0;
}

BENCHMARK(BM_SeedOverOneWrite)
    ->Apply([](benchmark::internal::Benchmark* b) {
        dovra::bench::applySizes(b, {20, 500});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
