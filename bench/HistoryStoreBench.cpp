#include "BenchSizes.hpp"

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "storage/SealedFile.hpp"
#include "storage/SecureBox.hpp"
#include "stores/HistoryStore.hpp"

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using dovra::bench::bareReplace;
using dovra::bench::BenchFolder;
using dovra::bench::check;

const std::string kText =
    "Please send the quarterly numbers to Grete before Friday, and copy the team on the "
    "summary; the meeting moves to 10:30 in room 4B \u2014 gr\u00FC\u00DFe.";

// A full history as the store keeps it, newest first.
dovra::Json fullHistory(long entries) {
    dovra::Json list = dovra::Json::array();
    for (long i = 0; i < entries; ++i) {
        dovra::Json entry = {
            {"id", "3f2504e0-4f89-11d3-9a0c-0305e82c" + std::to_string(1000 + i)},
            {"text", kText + " #" + std::to_string(i)},
            {"createdAt", 787654321.25 - static_cast<double>(i) * 37.5},
            {"source", "dictation"},
        };
        if (i % 2 == 0) entry["heardText"] = "please send the quarterly numbers to greta";
        list.push_back(entry);
    }
    return list;
}

// The least any sealed save must do with the same bytes: seal them, write a temporary file,
// flush it, rename it over the target.
void bareSealWrite(const dovra::SecureBox& box, const std::string& text,
                   const std::filesystem::path& target) {
    dovra::Bytes sealed =
        box.seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    bareReplace(sealed, target);
}

// The same plus the folder flush that makes the rename itself durable, which every atomic
// write of the kit pays.
void bareSealWriteSyncFolder(const dovra::SecureBox& box, const std::string& text,
                             const std::filesystem::path& target) {
    bareSealWrite(box, text, target);
    int fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0);
    check(::fsync(fd) == 0);
    ::close(fd);
}

// Adding one entry to a full history (the oldest is cut each time), against the bare seal and
// write of the bytes that add leaves in the file, alternating so drift in flush times falls on
// all alike. "ratio" is the store's time over the bare baseline's; "ratio_folder" over the
// baseline that also flushes the folder.
void BM_HistoryAddOverBaseline(benchmark::State& state) {
    BenchFolder folder;
    auto box = std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    const std::filesystem::path account = folder.path() / "accounts" / "0123";
    dovra::SealedFile file{account / dovra::HistoryStore::fileName, box};
    file.save(fullHistory(state.range(0)));
    dovra::HistoryStore store(account, box, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(store.entries());  // loaded once, as in use

    // The bytes of a full history after an add: same size and shape as each iteration's.
    const std::string text = dovra::dumpSorted(file.load());
    const std::filesystem::path baselineTarget = folder.path() / "baseline.sealed";

    double createdAt = 800000000;
    const auto [bare, synced, added] = dovra::bench::alternatingMicros(
        state, [&] { bareSealWrite(*box, text, baselineTarget); },
        [&] { bareSealWriteSyncFolder(*box, text, baselineTarget); },
        [&] {
            benchmark::DoNotOptimize(store.add(kText, "dictation", dovra::Date{createdAt += 1}));
        });
    state.counters["baseline_us"] = bare;
    state.counters["add_us"] = added;
    state.counters["baselineFolder_us"] = synced;
    state.counters["ratio"] = added / bare;
    state.counters["ratio_folder"] = added / synced;
    state.counters["bytes"] = static_cast<double>(text.size());
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {50, 500});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_HistoryAddOverBaseline)->Apply(sizes);

}  // namespace
