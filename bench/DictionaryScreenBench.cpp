// The dictionary screen against its bare store work in the same run:
// - one poll tick over a full dictionary (the 1000-unit prompt budget) that did not change,
//   through the screen model on its queue and pool, against `DictionaryStore::terms()` alone
//   (`ratio`, target within 1.5x);
// - a 5000-row import from the chosen file to the preview drawn (the tools model's read, parse
//   and plan in the pool, then the preview sheet built and painted offscreen), against
//   `readFile`, `parse` and `plan` alone (`ratio`, target within 1.5x).

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"
#include "BenchStandin.hpp"

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "dictionary/DictionaryModel.hpp"
#include "dictionary/DictionarySettingsView.hpp"
#include "dictionary/DictionaryToolsModel.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictionaryCSV.hpp"
#include "stores/DictionaryStore.hpp"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace dovra;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_DictionaryScreenBench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: Qt's exit routines must not run after the statics they use are gone.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

struct Loop {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<FakeClock> clock =
        std::make_shared<FakeClock>(Date::fromSecondsSince1970(1'710'430'200));
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    ScreenContext context() { return ScreenContext{queue, clock, pool, {}}; }
};

// An account with its stores on disk; nothing here talks to the service, so its API points
// nowhere.
std::shared_ptr<DovraAccount> benchAccount(const std::filesystem::path& root) {
    auto transport = std::make_shared<URLSessionTransport>(bench::kAgent);
    auto api = std::make_shared<DovraAPI>("http://127.0.0.1:9", transport,
                                          [](bool, std::stop_token) { return std::string(); });
    return std::make_shared<DovraAccount>(SignedInUser{"bench-user", "b@example.com"}, api,
                                          std::make_shared<SecureBox>(randomBytes(32)), root,
                                          std::make_shared<InMemoryUserDefaults>(),
                                          std::vector<std::string>{});
}

// Terms until the store says the prompt budget is spent.
void fill(DictionaryStore& store) {
    for (int i = 0;; ++i) {
        const std::optional<std::string> refused = store.upsert(
            "Term" + std::to_string(i), i % 3 == 0 ? "alias " + std::to_string(i) : "");
        if (refused) return;
    }
}

void BM_PollTickOverTerms(benchmark::State& state) {
    bench::BenchFolder folder;
    Loop loop;
    auto account = benchAccount(folder.path());
    fill(account->dictionary());
    auto screen = DictionaryModel::create(account, loop.context());
    screen->start();
    bench::check(loop.queue->runUntil([&] { return screen->loaded(); }));
    loop.queue->runUntilIdle();
    const auto micros = bench::alternatingMicros(
        state,
        [&] {
            const std::uint64_t before = screen->readCount();
            loop.clock->advance(durationFromSeconds(DictionaryModel::pollSeconds));
            bench::check(loop.queue->runUntil([&] { return screen->readCount() > before; }));
            loop.queue->runUntilIdle();
        },
        [&] { benchmark::DoNotOptimize(account->dictionary().terms()); });
    screen->close();
    loop.queue->runUntilIdle();
    state.counters["terms"] = static_cast<double>(screen->terms().size());
    state.counters["tick_us"] = micros[0];
    state.counters["terms_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

void BM_ImportToPreviewDrawn(benchmark::State& state) {
    application();
    bench::BenchFolder folder;
    Loop loop;
    auto account = benchAccount(folder.path());
    const std::filesystem::path file = folder.path() / "import.csv";
    {
        std::ofstream out(file, std::ios::binary);
        out << "term,aliases\r\n";
        for (long i = 0; i < state.range(0); ++i) {
            out << "Word" << i << ",\"alias " << i << ", other " << i << "\"\r\n";
        }
    }
    auto tools = DictionaryToolsModel::create(account, loop.context(), [] {});
    QWidget host;
    host.resize(620, 560);
    QImage canvas(480, 440, QImage::Format_ARGB32_Premultiplied);
    const auto micros = bench::alternatingMicros(
        state,
        [&] {
            tools->importFile(file);
            bench::check(loop.queue->runUntil([&] { return tools->preview().has_value(); }));
            loop.queue->runUntilIdle();
            ImportPreviewSheet sheet(tools, &host);
            sheet.resize(480, 440);
            sheet.render(&canvas);
            tools->closePreview();
        },
        [&] {
            const Bytes bytes = DictionaryCSV::readFile(file);
            const std::vector<DictionaryCSV::Row> rows = DictionaryCSV::parse(bytes);
            benchmark::DoNotOptimize(DictionaryCSV::plan(rows, account->dictionary().terms(),
                                                         DictionaryStore::promptBudget));
        });
    state.counters["import_us"] = micros[0];
    state.counters["bare_us"] = micros[1];
    state.counters["ratio"] = micros[1] > 0 ? micros[0] / micros[1] : 0.0;
}

}  // namespace

BENCHMARK(BM_PollTickOverTerms)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ImportToPreviewDrawn)
    ->Apply([](benchmark::internal::Benchmark* b) {
        dovra::bench::applySizes(b, {200, 5000});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
