// Saving 50 pending jobs and listing them, against the least that must happen to the same
// bytes: seal each job's audio and record and write both with a bare durable replace. "ratio"
// is the store's time over the baseline's.

#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"
#include "BenchSizes.hpp"

#include "foundation/Json.hpp"
#include "storage/SecureBox.hpp"
#include "stores/PendingJobStore.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Builds a batch of pending jobs and times two ways of putting them on disk. Every job carries the
// same options and text, and just its id and creation time follow the index, so index 0 gets
// "v1.1718000010000." plus the fixed tail. The benchmark hands one batch and one audio buffer to
// both timed bodies, which write to separate subfolders and share one SecureBox, so the bytes and
// the key are equal on both sides.
std::vector<dovra::PendingJob> jobs(long count) {
    std::vector<dovra::PendingJob> result;
    for (long i = 0; i < count; ++i) {
        dovra::PendingJob job;
        job.requestID =
            "v1.17180000" + std::to_string(10000 + i) + ".3f2504e0-4f89-11d3-9a0c-0305e82c3301";
        job.options.strength = 3;
        job.options.style = "standard";
        job.options.languages = {"en-US", "de-DE"};
        job.options.dictionary = "Grete\nDovra\nquarterly numbers";
        job.createdAt = dovra::Date{739'692'800.0 + static_cast<double>(i)};
        job.deviceRequestID = "v1.1718000000000.device";
        job.deviceText = "please send the quarterly numbers to greta before friday";
        result.push_back(std::move(job));
    }
    return result;
}

void BM_SaveAndListAgainstBareSeal(benchmark::State& state) {
    const long count = state.range(0);
    const dovra::bench::BenchFolder folder;
    auto box = std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    dovra::PendingJobStore store(folder.path() / "store", box);
    const std::filesystem::path bare = folder.path() / "bare";
    std::filesystem::create_directories(bare);
    const std::vector<dovra::PendingJob> all = jobs(count);
    // Ten seconds of 32 kbit/s AAC.
    const dovra::Bytes audio = dovra::randomBytes(40'000);
    // Lies 3600 after the first job's createdAt; with 50 jobs the last one is still 3551 behind
    // it.
    const dovra::Date now{739'692'800.0 + 3600.0};

    const auto [stored, baseline] = dovra::bench::alternatingMicros(
        state,
        [&] {
            for (const dovra::PendingJob& job : all) store.save(job, audio);
            // The same ids are saved again on every round, so this count holds only while a
            // repeated save replaces its job instead of adding one. The listing is timed with the
            // saves and has no counterpart in the baseline.
            if (store.list(now).size() != all.size()) throw std::runtime_error("jobs lost");
        },
        [&] {
            for (const dovra::PendingJob& job : all) {
                const std::string stem = dovra::PendingJobStore::fileStem(job.requestID);
                dovra::bench::bareReplace(box->seal(audio), bare / (stem + ".audio"));
                // Serialising the record is timed here too, because the store needs those bytes as
                // well.
                const std::string record = dovra::dumpSorted(job.toJson());
                dovra::bench::bareReplace(box->seal(dovra::bytesOf(record)),
                                          bare / (stem + ".job"));
            }
        });
    state.counters["store_us"] = stored;
    state.counters["bare_us"] = baseline;
    state.counters["ratio"] = stored / baseline;
}
BENCHMARK(BM_SaveAndListAgainstBareSeal)
    ->Apply([](benchmark::internal::Benchmark* b) { dovra::bench::applySizes(b, {50}); })
    ->Unit(benchmark::kMillisecond);

}  // namespace
