// The retry of a kept on-device take against the least that recognising the same bytes takes.
// Each iteration records "go forward ten meters" on the on-device route with a live recognizer
// that fails, so the engine keeps the take (untimed); then, in turning order:
//   retry: the engine's retry of the kept take, from the call to its finished state (making
//          the recognizer from the installed model, recognising the audio, recording the text);
//   bare:  DeviceRecognizer::makeOffline and DeviceRecognizer::recognize of the same bytes.
// "ratio" is retry over bare. Target: within 1.1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSizes.hpp"
#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "dictation/DictationEngine.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/FileCaptureDevice.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineModelState.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "tests/kit/audio/FakeRecognitionBackend.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SpokenWords.hpp"

namespace {

using dovra::bench::millis;
using dovra::bench::smokeRun;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using dovra::test::kGoForward;
constexpr double kRaceWait = 3.5;  // a made recognizer's race timer sleeps out its 3 s

// The network never comes: every take goes to the device.
class OfflinePathMonitor final : public dovra::PathMonitor {
public:
    void start(Update update) override { update(false); }
};

class Rig {
public:
    Rig() {
        // No service is asked; the address only has to be well formed.
        auto api = std::make_shared<dovra::DovraAPI>(
            "http://127.0.0.1:9",
            std::make_shared<dovra::URLSessionTransport>(dovra::DovraConfig::userAgent()),
            [](bool, std::stop_token) { return std::string("unused"); });
        account_ = std::make_shared<dovra::DovraAccount>(
            dovra::SignedInUser{"bench-user", "bench@example.com"}, std::move(api), box_,
            scratch_ / "app", defaults_, std::vector<std::string>{}, clock_);
        account_->preferences().update([](dovra::VoicePreferences& p) { p.languages = {"en-US"}; });
        dovra::OfflineInputSettings settings(defaults_);
        settings.setEnabled(true);
        defaults_->set(dovra::OfflineInputSettings::readyKey("en-US"), true);
        std::filesystem::create_directories(scratch_ / "voice");
        temp_ = std::make_shared<dovra::PrivateTempDir>(scratch_ / "voice" / "dovra-voice");
        speech_ = dovra::FileCaptureDevice::readSpeech(kGoForward);
    }

    ~Rig() {
        engine_.reset();
        waitOutRaces();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Records the speech on the device with a live recognizer that fails: the take is kept.
    // Answers its audio.
    dovra::Bytes keptTake() {
        auto microphone = std::make_shared<dovra::FileCaptureDevice>(
            speech_, dovra::FileCaptureDevice::Pace::fast);
        engine_ = makeEngine(microphone);
        failing_ = true;
        auto watch = engine_->state().subscribe([&](const dovra::DictationState& state) {
            if (state.isRecording()) microphone->speak();
        });
        raced_ = Steady::now();
        const std::optional<std::string> refused =
            run(engine_->start(dovra::DictationOwner::app, false, [] { return true; }));
        if (refused) throw std::runtime_error("the take did not start: " + *refused);
        std::atomic<bool> played = false;
        std::jthread listener([&, queue = queue_](std::stop_token stop) {
            microphone->waitUntilPlayed(stop);
            played = true;
            queue->post([] {});
        });
        if (!queue_->runUntil([&] { return played.load(); }, 120s)) {
            throw std::runtime_error("the speech did not play to its end");
        }
        if (run(engine_->finish("dictation", dovra::DictationOwner::app))) {
            throw std::runtime_error("the failing take delivered text");
        }
        watch.reset();
        if (!engine_->offlineRetry()) throw std::runtime_error("the take was not kept");
        failing_ = false;
        return engine_->offlineRetry()->audio;
    }

    // The engine's retry; milliseconds to the finished state.
    double retry() {
        raced_ = Steady::now();
        const Steady::time_point before = Steady::now();
        const std::optional<std::string> text =
            run(engine_->retry("dictation", dovra::DictationOwner::app));
        const double took = millis(Steady::now() - before);
        if (!text || !engine_->state().value().finishedCase()) {
            throw std::runtime_error("the retry recognised nothing");
        }
        return took;
    }

    // The same work bare; milliseconds.
    double bare(const dovra::Bytes& audio) {
        const Steady::time_point before = Steady::now();
        auto recognizer = dovra::DeviceRecognizer::makeOffline("en-US");
        if (!recognizer) throw std::runtime_error("no model");
        const dovra::DeviceRecognizer::Outcome outcome =
            dovra::DeviceRecognizer::recognize(audio, recognizer, 20.0, *temp_);
        const double took = millis(Steady::now() - before);
        if (outcome.kind != dovra::DeviceRecognizer::Outcome::Kind::text) {
            throw std::runtime_error("the bare recognition heard nothing");
        }
        return took;
    }

private:
    std::shared_ptr<dovra::DictationEngine> makeEngine(
        std::shared_ptr<dovra::CaptureDevice> microphone) {
        dovra::DictationEngine::Setup setup;
        setup.readiness = std::make_shared<dovra::OfflineReadiness>(
            dovra::OfflineInputSettings(defaults_),
            [](const std::string&) { return dovra::OfflineModelState::ready; });
        setup.connectivity = std::make_shared<dovra::OfflineConnectivity>(
            [] { return std::make_unique<OfflinePathMonitor>(); }, clock_);
        setup.recognizers.make = [](const std::string&) { return nullptr; };
        setup.recognizers.makeOffline = [this](const std::string& language) {
            if (!failing_) return dovra::DeviceRecognizer::makeOffline(language);
            auto backend = std::make_shared<dovra::test::FakeRecognitionBackend>(clock_);
            backend->result.markFailed();
            return std::make_shared<dovra::DeviceRecognizer>(backend);
        };
        setup.speech.isAuthorized = [] { return true; };
        setup.speech.requestAuthorization = [] { return true; };
        setup.speech.askAuthorizationIfNeeded = [] {};
        return dovra::DictationEngine::create(account_, queue_, clock_, pool_,
                                              std::move(microphone), temp_, std::move(setup));
    }

    template <typename T>
    T run(dovra::Task<T> task) {
        auto flow = dovra::spawnMain(*queue_, std::move(task));
        if (!queue_->runUntil([&] { return flow.isDone(); }, 120s)) {
            flow.cancel();
            queue_->runUntil([&] { return flow.isDone(); }, 30s);
            throw std::runtime_error("a flow did not end in time");
        }
        return flow.result();
    }

    // The recognizer races' timers sleep out their time and end on the main queue.
    void waitOutRaces() {
        if (raced_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *raced_ + std::chrono::duration<double>(kRaceWait) - Steady::now());
            if (left.count() > 0) queue_->runUntil([] { return false; }, left);
        }
        queue_->runUntilIdle();
    }

    dovra::test::ScratchFolder scratch_;
    std::shared_ptr<dovra::ManualMainQueue> queue_ = std::make_shared<dovra::ManualMainQueue>();
    std::shared_ptr<dovra::ThreadPool> pool_ = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<const dovra::Clock> clock_ = dovra::SystemClock::shared();
    std::shared_ptr<dovra::SecureBox> box_ =
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    std::shared_ptr<dovra::InMemoryUserDefaults> defaults_ =
        std::make_shared<dovra::InMemoryUserDefaults>();
    std::shared_ptr<dovra::DovraAccount> account_;
    std::shared_ptr<dovra::PrivateTempDir> temp_;
    std::shared_ptr<dovra::DictationEngine> engine_;
    std::vector<std::int16_t> speech_;
    std::atomic<bool> failing_ = true;
    std::optional<Steady::time_point> raced_;
};

void BM_RetryOfAKeptTake(benchmark::State& state) {
    if (!std::filesystem::exists(kGoForward)) {
        state.SkipWithError("needs pocketsphinx-testdata");
        return;
    }
    double retryMs = 0, bareMs = 0;
    std::int64_t retries = 0;
    try {
        Rig rig;
        bool warm = false;
        for (auto _ : state) {
            const dovra::Bytes audio = rig.keptTake();
            // The model is loaded once before anything is timed, as the program keeps it warm.
            if (!warm) (void)rig.bare(audio);
            warm = true;
            if (retries % 2 == 1) {
                bareMs += rig.bare(audio);
                retryMs += rig.retry();
            } else {
                retryMs += rig.retry();
                bareMs += rig.bare(audio);
            }
            ++retries;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(retries, 1));
    state.counters["retry_ms"] = retryMs / n;
    state.counters["bare_ms"] = bareMs / n;
    state.counters["ratio"] = retryMs / bareMs;
}

// Every take lasts seconds of real time, so the count is fixed; a smoke run retries once.
BENCHMARK(BM_RetryOfAKeptTake)
    ->Iterations(smokeRun() ? 1 : 10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
