#include "BenchSizes.hpp"

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "service/SealedFile.hpp"
#include "service/SecureBox.hpp"
#include "stores/HistoryStore.hpp"

#include <benchmark/benchmark.h>

#include "BenchFolder.hpp"
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using dovra::bench::BenchFolder;

void check(bool ok) {
    if (!ok) throw std::runtime_error("baseline step failed");
}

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
    const std::string temporary = target.string() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, sealed.data(), sealed.size()) == static_cast<ssize_t>(sealed.size()));
    check(::fsync(fd) == 0);
    check(::close(fd) == 0);
    check(::rename(temporary.c_str(), target.c_str()) == 0);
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

    using Clock = std::chrono::steady_clock;
    Clock::duration bare{};
    Clock::duration synced{};
    Clock::duration added{};
    double createdAt = 800000000;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bareSealWrite(*box, text, baselineTarget);
        auto t1 = Clock::now();
        bareSealWriteSyncFolder(*box, text, baselineTarget);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(store.add(kText, "dictation", dovra::Date{createdAt += 1}));
        auto t3 = Clock::now();
        bare += t1 - t0;
        synced += t2 - t1;
        added += t3 - t2;
    }
    auto micros = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["baseline_us"] = micros(bare);
    state.counters["add_us"] = micros(added);
    state.counters["baselineFolder_us"] = micros(synced);
    state.counters["ratio"] = micros(added) / micros(bare);
    state.counters["ratio_folder"] = micros(added) / micros(synced);
    state.counters["bytes"] = static_cast<double>(text.size());
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {50, 500});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_HistoryAddOverBaseline)->Apply(sizes);

}  // namespace
