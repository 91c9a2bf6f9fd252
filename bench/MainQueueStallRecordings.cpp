// The recordings section's cases of bench_MainQueueStallBench: the longest gap between two
// beats of the program's real main queue (the Qt event loop with a 1 ms heartbeat), over the
// machine's real disk, while
//   (b) a one-hour file is imported (copied, a recording made, cut into parts and stored), and
//   (c) play is pressed on a one-hour recording (its parts read, decrypted and written for the
//       output, and the playback started), and
//   (f) a one-hour recording is deleted from the list (its folder removed, the index written,
//       the sync side told, the rows read again),
// each against the same loop idle for as long right after it (the worst iteration is reported). The
// audio (speech-like noise bursts and pauses made by sox, encoded as AAC by ffmpeg) is made before
// anything is timed. (f) prints `inline_gap_ms` too: the gap the same deletion leaves when the
// store is called on the loop itself, as the list did before.

#include "BenchStandin.hpp"
#include "MainQueueStall.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "NoiseTake.hpp"
#include "audio/InputLease.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Localization.hpp"
#include "foundation/NotificationCenter.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/AudioOutput.hpp"
#include "platform/FileCaptureDevice.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recordings/RecordingPlayer.hpp"
#include "recordings/RecordingsModel.hpp"
#include "service/DovraAPI.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/MainQueueWatchdog.hpp"

namespace {

using dovra::bench::HeartbeatGaps;
using dovra::bench::kAgent;
using dovra::bench::kToken;
using dovra::bench::RealDiskFolder;
using dovra::bench::standin;

// A sound output that takes its samples in real time and plays them nowhere.
class QuietOutput final : public dovra::AudioOutput {
public:
    void open(int sampleRate, int) override { rate_ = sampleRate; }
    bool write(std::span<const std::int16_t> samples, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        const auto span = std::chrono::microseconds(static_cast<long long>(samples.size()) *
                                                    1'000'000 / std::max(rate_, 1));
        changed_.wait_for(lock, stop, span, [] { return false; });
        return !stop.stop_requested();
    }
    bool drain(std::stop_token stop) override { return !stop.stop_requested(); }
    void setPaused(bool) override {}
    void close() override {}

private:
    int rate_ = 16000;
    std::mutex mutex_;
    std::condition_variable_any changed_;
};

// One account in a private folder, its service the stand-in, on the Qt event loop.
struct Section {
    explicit Section(const std::filesystem::path& root)
        : temporary(std::make_shared<dovra::PrivateTempDir>(made(root) / "temporary")) {
        auto api = std::make_shared<dovra::DovraAPI>(
            standin().baseUrl(), std::make_shared<dovra::URLSessionTransport>(kAgent),
            [](bool, std::stop_token) { return std::string(kToken); });
        account = std::make_shared<dovra::DovraAccount>(
            dovra::SignedInUser{"bench-user", "b@example.com"}, std::move(api),
            std::make_shared<dovra::SecureBox>(dovra::randomBytes(32)), root / "account",
            std::make_shared<dovra::InMemoryUserDefaults>(), std::vector<std::string>{}, clock);
    }

    static const std::filesystem::path& made(const std::filesystem::path& root) {
        std::filesystem::create_directories(root);
        return root;
    }

    // Runs the event loop until `done` holds.
    static void until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("stuck");
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    std::shared_ptr<dovra::RecordingsModel> makeModel() {
        dovra::RecordingsModel::Dependencies d;
        d.account = account;
        d.queue = queue;
        d.clock = clock;
        d.pool = pool;
        d.microphone = std::make_shared<dovra::FileCaptureDevice>(
            std::vector<std::int16_t>{}, dovra::FileCaptureDevice::Pace::fast);
        d.temporary = temporary;
        d.lease = &lease;
        d.notifications = &notices;
        d.locale = "en_US";
        return dovra::RecordingsModel::create(std::move(d));
    }

    // The program's queue, each turn the section's flows take on it timed: "turn_ms" tells a
    // turn of their own from the time the loop waited for the processor.
    std::shared_ptr<dovra::test::MainQueueWatchdog> queue =
        std::make_shared<dovra::test::MainQueueWatchdog>(dovra::bench::stallLoop().queue);
    std::shared_ptr<dovra::SystemClock> clock = std::make_shared<dovra::SystemClock>();
    std::shared_ptr<dovra::ThreadPool> pool = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<dovra::PrivateTempDir> temporary;
    std::shared_ptr<dovra::DovraAccount> account;
    dovra::InputLease lease;
    dovra::NotificationCenter notices;
};

// The worst of the iterations, each against the idle loop watched just before it.
struct Worst {
    static double ratio(const HeartbeatGaps& flow, const HeartbeatGaps& calm) {
        return static_cast<double>(flow.longest.count()) /
               static_cast<double>(std::max<std::int64_t>(calm.longest.count(), 1));
    }
    void add(const HeartbeatGaps& gaps, const HeartbeatGaps& calm) {
        if (seen && ratio(gaps, calm) < ratio(flow, idle)) return;
        seen = true;
        flow = gaps;
        idle = calm;
    }
    void report(benchmark::State& state) const { dovra::bench::reportStall(state, flow, idle); }
    bool seen = false;
    HeartbeatGaps flow;
    HeartbeatGaps idle;
};

long seconds(const benchmark::State& state) { return static_cast<long>(state.range(0)); }

// (b) The import of a file, from the press until its parts are stored (the transcription that
// follows is the service's and is stopped there).
void BM_ImportStall(benchmark::State& state) {
    (void)dovra::bench::stallLoop();
    RealDiskFolder folder;
    const std::filesystem::path file =
        dovra::bench::noiseTake(folder.path(), seconds(state), "meeting");
    const std::string preparing = dovra::l10n::text("rec.step.preparing", dovra::l10n::kAppTable);
    Worst worst;
    std::chrono::nanoseconds turn{0};
    for (auto _ : state) {
        state.PauseTiming();
        Section section(folder.path() / "run");
        std::shared_ptr<dovra::RecordingsModel> model = section.makeModel();
        Section::until([&] { return !model->hasWork(); });
        section.queue->reset();
        state.ResumeTiming();
        // Stored once the transcription's step shows (or the work ended).
        const auto stored = [&] {
            return !model->hasWork() ||
                   (model->busyID().value() && model->stepText().value() != preparing);
        };
        const HeartbeatGaps gaps =
            dovra::bench::measureHeartbeat([&] { model->importFile(file); }, stored);
        state.PauseTiming();
        turn = std::max(turn, section.queue->longestTurn());
        model->cancelWork();
        Section::until([&] { return !model->hasWork(); });
        if (section.account->recordings()->summaries().size() != 1) {
            state.SkipWithError("the import was not stored");
        }
        model.reset();
        section.account->close();
        std::filesystem::remove_all(folder.path() / "run");
        worst.add(gaps, dovra::bench::idleAsLong(gaps));
        state.ResumeTiming();
    }
    worst.report(state);
    state.counters["turn_ms"] = std::chrono::duration<double, std::milli>(turn).count();
}

// (c) Play pressed on a recording, from the press until the playback has started.
void BM_PlayStall(benchmark::State& state) {
    (void)dovra::bench::stallLoop();
    RealDiskFolder folder;
    const std::filesystem::path file =
        dovra::bench::noiseTake(folder.path(), seconds(state), "meeting");
    Section section(folder.path() / "run");
    std::shared_ptr<dovra::RecordingStore> store = section.account->recordings();
    const std::string id = store
                               ->create("Meeting", dovra::RecordingSource::recording, std::nullopt,
                                        dovra::RecordingState::ready)
                               .id;
    dovra::RecordingsModel::storeParts(*store, id, file, {});
    Worst worst;
    std::chrono::nanoseconds turn{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto player =
            dovra::RecordingPlayer::create(section.queue, section.pool, section.temporary,
                                           [] { return std::make_unique<QuietOutput>(); });
        section.queue->reset();
        state.ResumeTiming();
        const HeartbeatGaps gaps = dovra::bench::measureHeartbeat(
            [&] { player->play(store, id); },
            [&] { return player->directory().has_value() || player->failed().value(); });
        state.PauseTiming();
        turn = std::max(turn, section.queue->longestTurn());
        if (player->failed().value() || !player->isPlaying().value()) {
            state.SkipWithError("the recording did not play");
        }
        player->stop();
        player.reset();
        worst.add(gaps, dovra::bench::idleAsLong(gaps));
        state.ResumeTiming();
    }
    worst.report(state);
    state.counters["turn_ms"] = std::chrono::duration<double, std::milli>(turn).count();
}

// (f) A recording deleted from the list, from the press until its flow has ended (the rows read
// again without it).
void BM_DeleteStall(benchmark::State& state) {
    (void)dovra::bench::stallLoop();
    RealDiskFolder folder;
    const std::filesystem::path file =
        dovra::bench::noiseTake(folder.path(), seconds(state), "meeting");
    Section section(folder.path() / "run");
    std::shared_ptr<dovra::RecordingStore> store = section.account->recordings();
    std::shared_ptr<dovra::RecordingsModel> model = section.makeModel();
    Section::until([&] { return !model->isReadingRows(); });
    const auto stored = [&] {
        const std::string id = store
                                   ->create("Meeting", dovra::RecordingSource::recording,
                                            std::nullopt, dovra::RecordingState::ready)
                                   .id;
        dovra::RecordingsModel::storeParts(*store, id, file, {});
        return id;
    };
    Worst worst;
    std::chrono::nanoseconds turn{0};
    HeartbeatGaps inlined;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = stored();
        model->reload();
        Section::until([&] { return !model->isReadingRows(); });
        section.queue->reset();
        state.ResumeTiming();
        std::optional<dovra::SpawnedTask<bool>> deleting;
        const HeartbeatGaps gaps =
            dovra::bench::measureHeartbeat([&] { deleting = model->deleteRecording(id); },
                                           [&] { return deleting && deleting->isDone(); });
        state.PauseTiming();
        turn = std::max(turn, section.queue->longestTurn());
        if (!deleting->result() || store->load(id)) state.SkipWithError("the recording stayed");
        worst.add(gaps, dovra::bench::idleAsLong(gaps));
        // The same deletion on the loop itself.
        const std::string again = stored();
        const HeartbeatGaps onLoop = dovra::bench::measureHeartbeat(
            [&] { store->deleteRecording(again); }, [] { return true; });
        inlined.longest = std::max(inlined.longest, onLoop.longest);
        state.ResumeTiming();
    }
    worst.report(state);
    state.counters["turn_ms"] = std::chrono::duration<double, std::milli>(turn).count();
    state.counters["inline_gap_ms"] =
        std::chrono::duration<double, std::milli>(inlined.longest).count();
    model.reset();
    section.account->close();
}

void sizes(benchmark::internal::Benchmark* b) {
    dovra::bench::applySizes(b, {60, 3600});
    b->Unit(benchmark::kMillisecond);
    b->Iterations(dovra::bench::smokeRun() ? 1 : 3);
}

BENCHMARK(BM_ImportStall)->Apply(sizes);
BENCHMARK(BM_PlayStall)->Apply(sizes);
BENCHMARK(BM_DeleteStall)->Apply(sizes);

}  // namespace
