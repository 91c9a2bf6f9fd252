// What the dictation engine adds around its finish upload, on real time against a stand-in on
// loopback, with the recognised text scripted so no recognition is measured. A decorator on
// the program's transport notes when the finish request enters it and when its answer is
// complete; per take:
//   a: from the finish call to the finish request entering the transport, less the 0.2 s stop
//      delay the take must wait;
//   b: from the finish answer complete to the engine's finished state.
// The baseline is a bare reused libcurl POST of the same multipart bytes and headers to the
// stand-in's echo address, made in the same run between takes, its order turning each take.
// overhead_ms = a + b is what the engine costs on top of the bare upload.
//
// Two takes: one short enough to be uploaded whole at the end, and one long enough, with a
// pause, for the segment streamer to send parts while speaking. Each asserts its path.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BareCurlPost.hpp"
#include "BenchSizes.hpp"
#include "BenchStandin.hpp"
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
#include "platform/HTTPTransport.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineModelState.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "storage/SecureBox.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SpokenWords.hpp"

namespace {

using dovra::bench::kToken;
using dovra::bench::standin;

using dovra::bench::millis;
using dovra::bench::smokeRun;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kFinishPath = "v1/voice/finish";
using dovra::test::kGoForward;
constexpr double kStopDelay = 0.2;  // the engine waits this long after the key is let go
constexpr int kRate = 16000;
constexpr const char* kScriptedText = "go forward ten meters";

// --- the timed transport ------------------------------------------------------------------

// The finish request as it entered the transport: when, and what it carried.
struct FinishSeen {
    Steady::time_point entered;
    Steady::time_point answered;
    dovra::HTTPRequest request;
    bool complete = false;
};

// Forwards everything to the program's transport; notes the finish request.
class TimedTransport final : public dovra::StreamingHTTPTransport {
public:
    explicit TimedTransport(std::shared_ptr<dovra::StreamingHTTPTransport> inner)
        : inner_(std::move(inner)) {}

    dovra::HTTPResponse send(const dovra::HTTPRequest& request, std::stop_token stop) override {
        if (!isFinish(request)) return inner_->send(request, std::move(stop));
        const Steady::time_point entered = Steady::now();
        dovra::HTTPResponse answer = inner_->send(request, std::move(stop));
        note(entered, Steady::now(), request);
        return answer;
    }

    dovra::HTTPResponse stream(const dovra::HTTPRequest& request, dovra::HTTPStreamSink& sink,
                               std::stop_token stop) override {
        if (!isFinish(request)) return inner_->stream(request, sink, std::move(stop));
        const Steady::time_point entered = Steady::now();
        dovra::HTTPResponse answer = inner_->stream(request, sink, std::move(stop));
        note(entered, Steady::now(), request);
        return answer;
    }

    void reset() {
        std::lock_guard guard(lock_);
        seen_ = {};
    }
    FinishSeen seen() {
        std::lock_guard guard(lock_);
        return seen_;
    }

private:
    static bool isFinish(const dovra::HTTPRequest& request) {
        return request.url.find(kFinishPath) != std::string::npos;
    }
    void note(Steady::time_point entered, Steady::time_point answered,
              const dovra::HTTPRequest& request) {
        std::lock_guard guard(lock_);
        // The first finish of a take counts; a retry would add its own waits.
        if (seen_.complete) return;
        seen_ = {entered, answered, request, true};
    }

    std::shared_ptr<dovra::StreamingHTTPTransport> inner_;
    std::mutex lock_;
    FinishSeen seen_;
};

// --- the baseline -------------------------------------------------------------------------

// The same multipart bytes and headers, posted with one reused easy handle.
class BareUpload {
public:
    BareUpload() : curl_(standin().echoUrl()) {}

    // Takes the request's headers and body; the handle stays, so its connection is reused.
    void use(const dovra::HTTPRequest& request) {
        std::vector<std::string> headers;
        for (const auto& [name, value] : request.headers) headers.push_back(name + ": " + value);
        curl_.use(headers, request.body);
    }

    // Milliseconds of one POST; throws when it fails.
    double post() {
        const Steady::time_point before = Steady::now();
        const bool ok = curl_.perform();
        const double took = millis(Steady::now() - before);
        benchmark::DoNotOptimize(curl_.answer().data());
        if (!ok) throw std::runtime_error("the bare upload failed");
        return took;
    }

private:
    BareCurlPost curl_;
};

// --- the engine's surroundings ------------------------------------------------------------

// The network is always there.
class OnlinePathMonitor final : public dovra::PathMonitor {
public:
    void start(Update update) override { update(true); }
};

using Samples = std::vector<std::int16_t>;

Samples goForward() { return dovra::FileCaptureDevice::readSpeech(kGoForward); }

void addSilence(Samples& samples, double seconds) {
    samples.insert(samples.end(), static_cast<std::size_t>(std::llround(seconds * kRate)), 0);
}

// 2.8 s of speech: too short for a segment, so the take is uploaded whole.
Samples shortTake() { return goForward(); }

// Two readings close together (5.8 s of speech), a pause the streamer cuts at, and a third.
Samples segmentedTake() {
    const Samples once = goForward();
    Samples take = once;
    addSilence(take, 0.2);
    take.insert(take.end(), once.begin(), once.end());
    addSilence(take, 1.0);
    take.insert(take.end(), once.begin(), once.end());
    return take;
}

enum class Path { whole, segments };

// One engine on one account, driven take after take on the main queue and real time.
class Rig {
public:
    Rig()
        : transport_(std::make_shared<TimedTransport>(
              std::make_shared<dovra::URLSessionTransport>(dovra::DovraConfig::userAgent()))) {
        auto api = std::make_shared<dovra::DovraAPI>(
            standin().baseUrl(), transport_,
            [](bool, std::stop_token) { return std::string(kToken); });
        account_ = std::make_shared<dovra::DovraAccount>(
            dovra::SignedInUser{"bench-user", "bench@example.com"}, std::move(api), box_,
            scratch_ / "app", defaults_, std::vector<std::string>{}, clock_);
        account_->preferences().update([](dovra::VoicePreferences& p) { p.languages = {"en-US"}; });
        std::filesystem::create_directories(scratch_ / "voice");
        temp_ = std::make_shared<dovra::PrivateTempDir>(scratch_ / "voice" / "dovra-voice");
    }

    ~Rig() {
        engine_.reset();
        // A start's races let their timers sleep out their time (3 s at most) and end on the
        // main queue, so it runs until they have.
        if (lastStart_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *lastStart_ + 3500ms - Steady::now());
            if (left.count() > 0) queue_->runUntil([] { return false; }, left);
        }
        queue_->runUntilIdle();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    struct Stages {
        double a = 0;  // finish call to the finish request entering, less the stop delay
        double b = 0;  // finish answer complete to the finished state
        dovra::HTTPRequest request;
    };

    // Dictates `speech` once; throws when the take fails or takes another path than `path`.
    Stages dictate(const Samples& speech, Path path) {
        // Every take has its own microphone, as it plays its speech once.
        auto microphone = std::make_shared<dovra::FileCaptureDevice>(
            speech, dovra::FileCaptureDevice::Pace::fast);
        engine_ = makeEngine(microphone);
        transport_->reset();
        const std::size_t partsBefore = standin().requests("/v1/voice/segment").size();
        nlohmann::json segments = nlohmann::json::object();
        for (int seq = 0; seq <= 16; ++seq) segments[std::to_string(seq)] = kScriptedText;
        standin().setStateDocument(
            "voice", {{"nextTexts", {{{"text", kScriptedText}, {"segments", segments}}}}});

        std::optional<Steady::time_point> finishedAt;
        auto watch = engine_->state().subscribe([&](const dovra::DictationState& state) {
            if (state.isRecording()) microphone->speak();
            if (state.finishedCase() && !finishedAt) finishedAt = Steady::now();
        });

        lastStart_ = Steady::now();
        const std::optional<std::string> refused =
            run(engine_->start(dovra::DictationOwner::app, false, [] { return true; }), "start");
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
        // The key is let go a moment after the last word, as a user does; the streamer's
        // parts are answered meanwhile.
        queue_->runUntil([] { return false; }, 300ms);

        const Steady::time_point called = Steady::now();
        finishedAt.reset();
        const std::optional<std::string> delivered =
            run(engine_->finish("dictation", dovra::DictationOwner::app), "finish");
        // The finished state may come after the flow's end on the queue.
        queue_->runUntil([&] { return finishedAt.has_value(); }, 10s);
        watch.reset();

        if (!delivered) throw std::runtime_error("the take delivered no text");
        if (!finishedAt) throw std::runtime_error("the engine never reached its finished state");
        const FinishSeen seen = transport_->seen();
        if (!seen.complete) throw std::runtime_error("no finish request went through");

        const std::size_t parts = standin().requests("/v1/voice/segment").size() - partsBefore;
        if (!engine_->usingStreaming()) throw std::runtime_error("the take was not streamed");
        if (path == Path::whole && parts != 0) {
            throw std::runtime_error("the short take sent segments");
        }
        if (path == Path::segments && parts == 0) {
            throw std::runtime_error("the long take sent no segments");
        }

        Stages stages;
        stages.a = millis(seen.entered - called) - kStopDelay * 1000.0;
        stages.b = millis(*finishedAt - seen.answered);
        stages.request = seen.request;
        return stages;
    }

private:
    std::shared_ptr<dovra::DictationEngine> makeEngine(
        std::shared_ptr<dovra::CaptureDevice> microphone) {
        dovra::DictationEngine::Setup setup;
        setup.readiness = std::make_shared<dovra::OfflineReadiness>(
            dovra::OfflineInputSettings(defaults_),
            [](const std::string&) { return dovra::OfflineModelState::ready; });
        setup.connectivity = std::make_shared<dovra::OfflineConnectivity>(
            [] { return std::make_unique<OnlinePathMonitor>(); }, clock_);
        // No on-device recognizer: the take goes to the service, with the segment streamer.
        setup.recognizers.make = [](const std::string&) { return nullptr; };
        setup.recognizers.makeOffline = [](const std::string&) { return nullptr; };
        setup.speech.isAuthorized = [] { return true; };
        setup.speech.requestAuthorization = [] { return true; };
        setup.speech.askAuthorizationIfNeeded = [] {};
        return dovra::DictationEngine::create(account_, queue_, clock_, pool_,
                                              std::move(microphone), temp_, std::move(setup));
    }

    template <typename T>
    T run(dovra::Task<T> task, const std::string& what) {
        auto flow = dovra::spawnMain(*queue_, std::move(task));
        if (!queue_->runUntil([&] { return flow.isDone(); }, 120s)) {
            flow.cancel();
            queue_->runUntil([&] { return flow.isDone(); }, 30s);
            throw std::runtime_error("the " + what + " did not end in time");
        }
        return flow.result();
    }

    dovra::test::ScratchFolder scratch_;
    std::shared_ptr<dovra::ManualMainQueue> queue_ = std::make_shared<dovra::ManualMainQueue>();
    std::shared_ptr<dovra::ThreadPool> pool_ = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<const dovra::Clock> clock_ = dovra::SystemClock::shared();
    std::shared_ptr<dovra::SecureBox> box_ =
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    std::shared_ptr<dovra::InMemoryUserDefaults> defaults_ =
        std::make_shared<dovra::InMemoryUserDefaults>();
    std::shared_ptr<TimedTransport> transport_;
    std::shared_ptr<dovra::DovraAccount> account_;
    std::shared_ptr<dovra::PrivateTempDir> temp_;
    std::shared_ptr<dovra::DictationEngine> engine_;
    std::optional<Steady::time_point> lastStart_;
};

// --- the benchmarks -----------------------------------------------------------------------

void runTakes(benchmark::State& state, const Samples& speech, Path path) {
    if (!std::filesystem::exists(kGoForward)) {
        state.SkipWithError("needs pocketsphinx-testdata");
        return;
    }
    Rig rig;
    BareUpload bare;
    double a = 0, b = 0, bareMs = 0, finishBytes = 0;
    // The spread of a: a single slow take shows apart from a steady cost.
    double aMin = 0, aMax = 0;
    std::int64_t takes = 0;
    try {
        for (auto _ : state) {
            // The bare upload goes before the take every other time, so neither always
            // follows the other; the first take has no bytes to copy yet.
            const bool bareFirst = takes % 2 == 1;
            if (bareFirst) bareMs += bare.post();
            const Rig::Stages stages = rig.dictate(speech, path);
            bare.use(stages.request);
            if (!bareFirst) bareMs += bare.post();
            a += stages.a;
            aMin = takes == 0 ? stages.a : std::min(aMin, stages.a);
            aMax = takes == 0 ? stages.a : std::max(aMax, stages.a);
            b += stages.b;
            finishBytes = static_cast<double>(stages.request.body.size());
            ++takes;
        }
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(takes, 1));
    state.counters["a_ms"] = a / n;
    state.counters["a_min_ms"] = aMin;
    state.counters["a_max_ms"] = aMax;
    state.counters["b_ms"] = b / n;
    state.counters["overhead_ms"] = (a + b) / n;
    state.counters["bare_upload_ms"] = bareMs / n;
    state.counters["a_ratio"] = a / bareMs;
    state.counters["b_ratio"] = b / bareMs;
    state.counters["overhead_ratio"] = (a + b) / bareMs;
    state.counters["finish_bytes"] = finishBytes;
}

void BM_WholeUpload(benchmark::State& state) {
    static const Samples speech = std::filesystem::exists(kGoForward) ? shortTake() : Samples{};
    runTakes(state, speech, Path::whole);
}

void BM_SegmentPath(benchmark::State& state) {
    static const Samples speech = std::filesystem::exists(kGoForward) ? segmentedTake() : Samples{};
    runTakes(state, speech, Path::segments);
}

// Every take lasts seconds of real time, so the count is fixed; a smoke run dictates once.
void takes(benchmark::internal::Benchmark* b) {
    b->Iterations(smokeRun() ? 1 : 8)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WholeUpload)->Apply(takes);
BENCHMARK(BM_SegmentPath)->Apply(takes);

}  // namespace
