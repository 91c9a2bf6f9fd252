// How long the program's real main queue (the Qt event loop, through the app's QtMainQueue)
// goes without a 1 ms heartbeat while a flow runs on it over stores on the machine's real disk,
// each case printed as a ratio to the longest gap of the same loop idle in the same run
// (target: under 3, and no gap over one 60 Hz frame). Other MainQueueStall*.cpp files add their
// cases to this program.
//
// - delivery: the dictation engine's delivery into a 500-entry history (the entry with its
//   audio, the voice evidence, the job's files, the time saved);
// - account_open: signing in to an account whose stores are full (500 history entries, 1,000
//   dictionary terms, 5,000 changes waiting in the sync state), with the first reads the app
//   makes of it (recovery's look at the history, the sync loop's look at its scopes);
// - sync_run: the sync loop's first run with 5,000 changes waiting;
// - sync_page: the sync and privacy page shown over a full outbox (500 memos and 2,000 terms
//   waiting), from the page's read until it shows the count.
//
// Each prints `inline_gap_ms` too: the gap the same store work leaves when it is done on the
// loop itself, as the program did before it moved off the main queue.

#include "BenchStandin.hpp"
#include "MainQueueStall.hpp"

#include "account/SyncPrivacyModel.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/DovraSession.hpp"
#include "auth/SignedInUser.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Json.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "personalization/DictationEvidence.hpp"
#include "platform/InMemorySecretStore.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictionaryStore.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "sync/AccountSyncLoop.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncOp.hpp"
#include "sync/SyncState.hpp"
#include "sync/SyncStore.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "usage/DictationTimeSaved.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dovra::bench {
namespace {

using namespace std::chrono_literals;

// Runs a flow on the loop to its end, outside any measurement.
template <typename T>
void finishOnLoop(Task<T> task) {
    auto spawned = spawnMain(*stallLoop().queue, std::move(task));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!spawned.isDone()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("a flow hung");
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(100us);
    }
    (void)spawned.result();
}

std::vector<HistoryEntry> earlierEntries(int count) {
    std::vector<HistoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    const Date now = SystemClock::shared()->date();
    for (int i = 0; i < count; ++i) {
        entries.emplace_back(newUuidLowercase(),
                             "An earlier dictation of a few sentences, number " +
                                 std::to_string(i) + ", as people speak them every day.",
                             Date{now.secondsSince2001 - 60.0 * (i + 1)}, "dictation",
                             "an earlier dictation number " + std::to_string(i));
    }
    return entries;
}

// `count` changed memos waiting in the account's outbox, as its observers would have queued
// them.
void queueMemos(DovraAccount& account, int count) {
    account.syncStore()->update([&](SyncState& state) {
        for (int i = 0; i < count; ++i) {
            const Json payload{{"text", "a memo of the bench, number " + std::to_string(i)},
                               {"createdAt", 1'700'000'000'000 + i},
                               {"source", "mac"}};
            const std::string text = dumpSorted(payload);
            state.outbox.push_back(SyncOp{newUuidLowercase(), "memo", newUuidLowercase(), 0, false,
                                          Bytes(text.begin(), text.end()), 1'700'000'000'000 + i,
                                          false});
        }
    });
}

std::shared_ptr<DovraAccount> benchAccount(const std::filesystem::path& root) {
    auto transport = std::make_shared<URLSessionTransport>(kAgent);
    auto api = std::make_shared<DovraAPI>(
        standin().baseUrl(), transport, [](bool, std::stop_token) { return std::string(kToken); });
    return std::make_shared<DovraAccount>(SignedInUser{"bench-user", "b@example.com"}, api,
                                          std::make_shared<SecureBox>(randomBytes(32)), root,
                                          std::make_shared<InMemoryUserDefaults>(),
                                          std::vector<std::string>{});
}

Bytes takeAudio() {
    // About what 20 s of a take encodes to.
    return randomBytes(160 * 1024);
}

// --- (a) a dictation's delivery into a full history -------------------------------------------

void BM_StallDelivery(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    StallLoop& loop = stallLoop();
    RealDiskFolder folder;
    standin().reset();
    standin().setTokens({kToken});
    auto account = benchAccount(folder.path());
    account->history().upsertAll(earlierEntries(entries));
    account->preferences().update([](VoicePreferences& p) { p.languages = {"en-US"}; });
    auto pool = std::make_shared<ThreadPool>();
    auto temp = std::make_shared<const PrivateTempDir>(folder.path() / "private");
    auto device =
        std::make_shared<test::FakeCaptureDevice>(PcmFormat{SampleFormat::int16, 16000, 1, true});
    auto engine =
        DictationEngine::create(account, loop.queue, SystemClock::shared(), pool, device, temp);
    const Bytes audio = takeAudio();
    auto savedJob = [&] {
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(SystemClock::shared()->date());
        job.createdAt = SystemClock::shared()->date();
        job.sent = true;
        account->pending().save(job, audio);
        return job;
    };
    const VoiceTextResult result{"Go forward ten meters, then turn left at the corner.",
                                 "go forward ten meters then turn left at the corner",
                                 std::nullopt};

    HeartbeatGaps flow;
    HeartbeatGaps inlined;
    for (auto _ : state) {
        const PendingJob job = savedJob();
        SpawnedTask<std::optional<std::string>> delivering;
        flow = measureHeartbeat(
            [&] {
                delivering = spawnMain(*loop.queue, engine->deliver(job, result, "dictation", true,
                                                                    20'000, false, false, audio));
            },
            [&] { return delivering && delivering.isDone(); });
        if (!delivering.isDone() || !delivering.result()) {
            state.SkipWithError("the delivery did not deliver");
            return;
        }

        // What the delivery wrote, written on the loop itself.
        const PendingJob again = savedJob();
        inlined = measureHeartbeat(
            [&] {
                const HistoryEntry entry =
                    account->history().add(result.text, "dictation", SystemClock::shared()->date(),
                                           result.heard, std::span<const std::uint8_t>(audio));
                if (auto evidence = account->voiceEvidence()) {
                    (void)evidence->keepDictation(entry.id, audio, 20'000, true, entry.createdAt);
                }
                account->pending().remove(again.requestID);
                (void)account->timeSaved()->record(again.requestID, 20'000, result.heard,
                                                   account->preferences().load().languages,
                                                   "dictation");
            },
            [] { return true; });
    }
    reportStall(state, flow, idleAsLong(flow));
    state.counters["inline_gap_ms"] = millis(inlined.longest);
    engine.reset();
    pool.reset();
}
BENCHMARK(BM_StallDelivery)
    ->Apply([](benchmark::internal::Benchmark* b) {
        applySizes(b, {20, 500});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- (d) opening an account over full stores --------------------------------------------------

// The first reads the app makes of a newly opened account: recovery's look at the history and
// the sync loop's look at its scopes.
Task<void> firstLooks(std::shared_ptr<DictationEngine> engine, std::shared_ptr<ThreadPool> pool,
                      std::shared_ptr<SyncStore> store, std::shared_ptr<std::atomic<bool>> done) {
    (void)co_await engine->recoverJobs({});
    (void)co_await AccountSyncLoop::anyScopeOn(pool, store);
    done->store(true);
}

void BM_StallAccountOpen(benchmark::State& state) {
    const int changes = static_cast<int>(state.range(0));
    StallLoop& loop = stallLoop();
    RealDiskFolder folder;
    standin().reset();
    standin().setTokens({kToken});
    standin().setStateDocument("identity", {{"verifyEmailOnSignUp", true}});
    auto pool = std::make_shared<ThreadPool>();
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    DovraSession::Settings settings;
    settings.endpoints = standin().endpoints();
    settings.transport = std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    auto secrets = std::make_shared<InMemorySecretStore>();
    settings.secrets = secrets;
    settings.root = folder.path() / "program";
    settings.defaults = defaults;
    settings.temporaryDirectory = folder.path() / "temporary";
    std::filesystem::create_directories(settings.temporaryDirectory);
    auto session = DovraSession::create(std::move(settings), loop.queue, pool);
    const std::string email = "stall-" + newUuidLowercase() + "@example.com";
    const std::string password = "a-password-" + newUuidLowercase();
    finishOnLoop(session->signUp(email, password));
    finishOnLoop(session->signIn(email, password));

    // Full stores, written once.
    {
        const std::shared_ptr<DovraAccount> account = session->account().value();
        if (!account) {
            state.SkipWithError("no account opened");
            return;
        }
        account->history().upsertAll(earlierEntries(500));
        for (int i = 0; i < 1000; ++i) {
            (void)account->dictionary().upsert("Term" + std::to_string(i), "");
        }
        account->sync()->enable({"memo"}, false);
        queueMemos(*account, changes);
    }
    auto temp = std::make_shared<const PrivateTempDir>(folder.path() / "private");
    auto device =
        std::make_shared<test::FakeCaptureDevice>(PcmFormat{SampleFormat::int16, 16000, 1, true});

    HeartbeatGaps flow;
    HeartbeatGaps inlined;
    for (auto _ : state) {
        finishOnLoop(session->signOut());
        SpawnedTask<void> signingIn;
        SpawnedTask<void> looking;
        std::shared_ptr<DictationEngine> engine;
        auto looked = std::make_shared<std::atomic<bool>>(false);
        flow = measureHeartbeat(
            [&] { signingIn = spawnMain(*loop.queue, session->signIn(email, password)); },
            [&] {
                if (!signingIn.isDone()) return false;
                if (!engine) {
                    const std::shared_ptr<DovraAccount> account = session->account().value();
                    if (!account) return true;
                    engine = DictationEngine::create(account, loop.queue, SystemClock::shared(),
                                                     pool, device, temp);
                    looking = spawnMain(*loop.queue,
                                        firstLooks(engine, pool, account->syncStore(), looked));
                }
                return looked->load();
            });
        if (!looked->load()) {
            state.SkipWithError("the account was not opened");
            return;
        }
        engine.reset();

        // The same, with the close, the first reads and the scope look on the loop itself.
        const std::shared_ptr<DovraAccount> open = session->account().value();
        const auto box = SecureBox::load(*secrets, DovraSession::storageKeyName);
        bool readable = false;
        inlined = measureHeartbeat(
            [&] {
                open->close();
                DovraAccount reopened(open->user(), open->api(), box, folder.path() / "program",
                                      defaults, std::vector<std::string>{});
                readable = !reopened.history().isUnreadable() &&
                           reopened.syncStore()->hasScopes() &&
                           reopened.history().entries().size() == 500;
            },
            [] { return true; });
        if (!readable) {
            state.SkipWithError("the stores did not read back");
            return;
        }
    }
    reportStall(state, flow, idleAsLong(flow));
    state.counters["inline_gap_ms"] = millis(inlined.longest);
}
BENCHMARK(BM_StallAccountOpen)
    ->Apply([](benchmark::internal::Benchmark* b) {
        applySizes(b, {50, 5000});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- (e) the sync loop's run of 5,000 changes -------------------------------------------------

Task<void> syncOnce(std::shared_ptr<ThreadPool> pool, std::shared_ptr<SyncEngine> engine,
                    std::shared_ptr<std::atomic<int>> runs) {
    auto run = [engine](std::stop_token stop) { engine->syncNow(stop); };
    co_await background(*pool, std::move(run));
    runs->fetch_add(1);
}

void BM_StallSyncRun(benchmark::State& state) {
    const int changes = static_cast<int>(state.range(0));
    StallLoop& loop = stallLoop();
    RealDiskFolder folder;
    auto pool = std::make_shared<ThreadPool>();
    HeartbeatGaps flow;
    HeartbeatGaps inlined;
    for (auto _ : state) {
        standin().reset();
        standin().setTokens({kToken});
        auto account = benchAccount(folder.path() / newUuidLowercase());
        account->sync()->enable({"memo"}, false);
        queueMemos(*account, changes);

        // As the app runs it: the loop on the main queue, the scope look and the run on the pool.
        auto runs = std::make_shared<std::atomic<int>>(0);
        AccountSyncLoop::Hooks hooks;
        hooks.isActive = [] { return true; };
        hooks.shouldSync = [pool, store = account->syncStore()] {
            return AccountSyncLoop::anyScopeOn(pool, store);
        };
        hooks.sync = [pool, engine = account->sync(), runs] {
            return syncOnce(pool, engine, runs);
        };
        hooks.jitter = [] { return 1.0; };
        SpawnedTask<void> looping;
        flow = measureHeartbeat(
            [&] {
                looping = spawnMain(*loop.queue,
                                    AccountSyncLoop::run(std::move(hooks), SystemClock::shared()));
            },
            [&] { return runs->load() > 0; });
        looping.cancel();
        if (runs->load() == 0 || account->syncStore()->pendingCount() != 0) {
            state.SkipWithError("the run left changes unsent");
            return;
        }

        // The scope look on the loop itself, as the loop made it before, with as many waiting.
        queueMemos(*account, changes);
        inlined =
            measureHeartbeat([&] { (void)account->syncStore()->hasScopes(); }, [] { return true; });
    }
    reportStall(state, flow, idleAsLong(flow));
    state.counters["inline_gap_ms"] = millis(inlined.longest);
}
BENCHMARK(BM_StallSyncRun)
    ->Apply([](benchmark::internal::Benchmark* b) {
        applySizes(b, {50, 5000});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// --- (g) the sync page shown over a full outbox ------------------------------------------------

void queueTerms(DovraAccount& account, int count) {
    account.syncStore()->update([&](SyncState& state) {
        for (int i = 0; i < count; ++i) {
            state.outbox.push_back(SyncOp{newUuidLowercase(), "dictionary", newUuidLowercase(), 0,
                                          true, std::nullopt, 1'700'000'000'000 + i, false});
        }
    });
}

void BM_StallSyncPage(benchmark::State& state) {
    const int memos = static_cast<int>(state.range(0));
    const int terms = memos * 4;
    StallLoop& loop = stallLoop();
    RealDiskFolder folder;
    auto pool = std::make_shared<ThreadPool>();
    HeartbeatGaps flow;
    HeartbeatGaps inlined;
    for (auto _ : state) {
        auto account = benchAccount(folder.path() / newUuidLowercase());
        account->syncStore()->setScopes({"dictionary", "memo"});
        queueMemos(*account, memos);
        queueTerms(*account, terms);
        auto page = SyncPrivacyModel::create(account, loop.queue, pool);
        SpawnedTask<void> shown;
        flow = measureHeartbeat([&] { shown = page->refresh(); }, [&] { return shown.isDone(); });
        if (page->pending() != memos + terms) {
            state.SkipWithError("the page did not show the waiting changes");
            return;
        }
        // The same read on the loop itself, as the page made it before.
        inlined =
            measureHeartbeat([&] { (void)account->syncStore()->state(); }, [] { return true; });
        page.reset();
        account->close();
    }
    reportStall(state, flow, idleAsLong(flow));
    state.counters["inline_gap_ms"] = millis(inlined.longest);
}
BENCHMARK(BM_StallSyncPage)
    ->Apply([](benchmark::internal::Benchmark* b) {
        applySizes(b, {50, 500});
    })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dovra::bench
