#include "BenchSizes.hpp"

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "storage/SealedFile.hpp"
#include "storage/SecureBox.hpp"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>
#include "BenchBaseline.hpp"
#include "BenchFolder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using dovra::bench::bareDurableReplace;
using dovra::bench::BenchFolder;
using dovra::bench::check;

// A history list as the store keeps it: newest first, dictation-sized texts.
dovra::Json historyRecord(long entries) {
    dovra::Json list = dovra::Json::array();
    for (long i = 0; i < entries; ++i) {
        dovra::Json entry = {
            {"id", "3F2504E0-4F89-11D3-9A0C-0305E82C" + std::to_string(1000 + i)},
            {"text",
             "Please send the quarterly numbers to Grete before Friday, and copy "
             "the team on the summary; the meeting moves to 10:30 in room 4B. "
             "Entry " +
                 std::to_string(i) + " \u2014 gr\u00FC\u00DFe."},
            {"createdAt", 787654321.25 + static_cast<double>(i) * 37.5},
            {"source", i % 3 == 0 ? "selection" : "dictation"},
        };
        if (i % 2 == 0) entry["heardText"] = "please send the quarterly numbers to greta";
        list.push_back(entry);
    }
    return list;
}

const BenchFolder& folder() {
    static BenchFolder instance;
    return instance;
}

// The least a sealed save and load must do: seal the already encoded bytes with the same
// cipher, write them to a temporary file, flush it, rename it over the target, flush the
// folder (without that the acknowledged write may be lost to a crash), read the file back and
// open it.
dovra::Bytes baselineSaveLoad(const dovra::Bytes& key, const std::string& text,
                              const std::filesystem::path& target) {
    dovra::Bytes sealed(12 + text.size() + 16);
    check(RAND_bytes(sealed.data(), 12) == 1);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int length = 0;
    check(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1);
    check(EVP_EncryptUpdate(context, sealed.data() + 12, &length,
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size())) == 1);
    check(EVP_EncryptFinal_ex(context, sealed.data() + 12 + length, &length) == 1);
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16,
                              sealed.data() + 12 + text.size()) == 1);
    EVP_CIPHER_CTX_free(context);

    bareDurableReplace(sealed, target);

    dovra::Bytes read(sealed.size());
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    check(::read(fd, read.data(), read.size()) == static_cast<ssize_t>(read.size()));
    ::close(fd);

    dovra::Bytes plain(text.size());
    context = EVP_CIPHER_CTX_new();
    check(EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), read.data()) == 1);
    check(EVP_DecryptUpdate(context, plain.data(), &length, read.data() + 12,
                            static_cast<int>(text.size())) == 1);
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, read.data() + 12 + text.size()) ==
          1);
    check(EVP_DecryptFinal_ex(context, plain.data() + length, &length) == 1);
    EVP_CIPHER_CTX_free(context);
    return plain;
}

struct Setup {
    explicit Setup(long entries)
        : record(historyRecord(entries)),
          text(dovra::dumpSorted(record)),
          box(std::make_shared<dovra::SecureBox>(dovra::randomBytes(32))),
          file{folder().path() / "accounts" / "0123" / "history.sealed", box},
          baselineTarget(folder().path() / "baseline.sealed") {}

    dovra::Json record;
    std::string text;
    std::shared_ptr<dovra::SecureBox> box;
    dovra::SealedFile file;
    std::filesystem::path baselineTarget;
};

void BM_SaveLoadBaseline(benchmark::State& state) {
    Setup setup(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            baselineSaveLoad(setup.box->key(), setup.text, setup.baselineTarget));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.text.size()));
}

void BM_SealedFileSaveLoad(benchmark::State& state) {
    Setup setup(state.range(0));
    for (auto _ : state) {
        setup.file.save(setup.record);
        benchmark::DoNotOptimize(setup.file.load());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.text.size()));
}

// The same with the record's JSON coding added: nlohmann's own dump and parse, which any
// sealed record file must pay. Tells SealedFile's own overhead apart from the JSON work.
dovra::Json baselineWithJson(const dovra::Bytes& key, const dovra::Json& record,
                             const std::filesystem::path& target) {
    dovra::Bytes plain = baselineSaveLoad(key, record.dump(), target);
    return dovra::Json::parse(plain.begin(), plain.end());
}

void BM_SaveLoadBaselineWithJson(benchmark::State& state) {
    Setup setup(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            baselineWithJson(setup.box->key(), setup.record, setup.baselineTarget));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.text.size()));
}

// All three in alternation, so drift in the disk's flush times falls on each alike. "ratio" is
// SealedFile's time over the bare baseline's, "ratio_json" over the baseline with JSON coding.
void BM_SealedFileOverBaseline(benchmark::State& state) {
    Setup setup(state.range(0));
    const auto [bare, withJson, sealed] = dovra::bench::alternatingMicros(
        state,
        [&] {
            benchmark::DoNotOptimize(
                baselineSaveLoad(setup.box->key(), setup.text, setup.baselineTarget));
        },
        [&] {
            benchmark::DoNotOptimize(
                baselineWithJson(setup.box->key(), setup.record, setup.baselineTarget));
        },
        [&] {
            setup.file.save(setup.record);
            benchmark::DoNotOptimize(setup.file.load());
        });
    state.counters["baseline_us"] = bare;
    state.counters["baselineJson_us"] = withJson;
    state.counters["sealedFile_us"] = sealed;
    state.counters["ratio"] = sealed / bare;
    state.counters["ratio_json"] = sealed / withJson;
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {50, 500});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_SaveLoadBaseline)->Apply(sizes);
BENCHMARK(BM_SaveLoadBaselineWithJson)->Apply(sizes);
BENCHMARK(BM_SealedFileSaveLoad)->Apply(sizes);
BENCHMARK(BM_SealedFileOverBaseline)->Apply(sizes);

}  // namespace
