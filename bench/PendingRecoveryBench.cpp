// A recovery pass over 20 pending jobs that were sent and whose results the service holds, on
// real time against a stand-in on loopback: each job's result is asked for, recorded in the
// history and its files removed. The baseline is 20 bare libcurl posts of the same result
// requests (the bytes the pass sent, noted by a decorator on the program's transport) with one
// reused easy handle, made in the same run between passes, its order turning each time.
//
// own_ms_per_job = (pass - bare polls) / 20 is what the pass adds to each job's poll: reading
// the job and its audio, the history entry, the removal. Target: under 10 ms.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "BareCurlPost.hpp"
#include "BenchSizes.hpp"
#include "audio/AACEncoder.hpp"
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
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandinProcess.hpp"

namespace {

using dovra::bench::millis;
using dovra::bench::smokeRun;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kToken = "bench-token";
constexpr const char* kResultPath = "v1/voice/result";
using dovra::test::kGoForward;
constexpr int kJobs = 20;

// Started on the first call and shared by every later one, so the process start falls outside the
// timed passes. The token set here has to equal the one the rig's API callback returns.
dovra::test::StandinProcess& standin() {
    static const auto process = [] {
        auto started = std::make_unique<dovra::test::StandinProcess>();
        started->setTokens({kToken});
        return started;
    }();
    return *process;
}

// Forwards everything to the program's transport; keeps the result requests it saw.
class NotingTransport final : public dovra::StreamingHTTPTransport {
public:
    explicit NotingTransport(std::shared_ptr<dovra::StreamingHTTPTransport> inner)
        : inner_(std::move(inner)) {}

    dovra::HTTPResponse send(const dovra::HTTPRequest& request, std::stop_token stop) override {
        // Noted before forwarding, so a request is kept even when the inner transport throws.
        note(request);
        return inner_->send(request, std::move(stop));
    }
    dovra::HTTPResponse stream(const dovra::HTTPRequest& request, dovra::HTTPStreamSink& sink,
                               std::stop_token stop) override {
        note(request);
        return inner_->stream(request, sink, std::move(stop));
    }

    // Hands over the noted requests and leaves the list empty, so a second call without traffic in
    // between returns nothing.
    std::vector<dovra::HTTPRequest> take() {
        std::lock_guard guard(lock_);
        return std::exchange(seen_, {});
    }

private:
    void note(const dovra::HTTPRequest& request) {
        // Requests to other paths pass through unnoted; otherwise the check for one poll per job
        // would count them too.
        if (request.url.find(kResultPath) == std::string::npos) return;
        std::lock_guard guard(lock_);
        seen_.push_back(request);
    }

    std::shared_ptr<dovra::StreamingHTTPTransport> inner_;
    std::mutex lock_;
    std::vector<dovra::HTTPRequest> seen_;
};

// The network is always there.
class OnlinePathMonitor final : public dovra::PathMonitor {
public:
    void start(Update update) override { update(true); }
};

// One account with its engine; jobs laid down for each pass.
class Rig {
public:
    // The members with default initialisers above transport_ are ready before it, so the body can
    // use the clock, the box and the defaults. The account is built first because the engine is
    // created from it.
    Rig()
        : transport_(std::make_shared<NotingTransport>(
              std::make_shared<dovra::URLSessionTransport>(dovra::DovraConfig::userAgent()))) {
        auto api = std::make_shared<dovra::DovraAPI>(
            standin().baseUrl(), transport_,
            [](bool, std::stop_token) { return std::string(kToken); });
        account_ = std::make_shared<dovra::DovraAccount>(
            dovra::SignedInUser{"bench-user", "bench@example.com"}, std::move(api), box_,
            scratch_ / "app", defaults_, std::vector<std::string>{}, clock_);
        account_->preferences().update([](dovra::VoicePreferences& p) { p.languages = {"en-US"}; });
        account_->setAutoRecoveryEnabled(true);
        std::filesystem::create_directories(scratch_ / "voice");
        temp_ = std::make_shared<dovra::PrivateTempDir>(scratch_ / "voice" / "dovra-voice");

        dovra::DictationEngine::Setup setup;
        setup.readiness = std::make_shared<dovra::OfflineReadiness>(
            dovra::OfflineInputSettings(defaults_),
            [](const std::string&) { return dovra::OfflineModelState::ready; });
        setup.connectivity = std::make_shared<dovra::OfflineConnectivity>(
            [] { return std::make_unique<OnlinePathMonitor>(); }, clock_);
        // Both factories return null, so no on-device recognizer can supply a text and the results
        // have to come from the service.
        setup.recognizers.make = [](const std::string&) { return nullptr; };
        setup.recognizers.makeOffline = [](const std::string&) { return nullptr; };
        // One second of silence at 16 kHz. The engine takes a capture device, but no take is
        // recorded here.
        auto microphone = std::make_shared<dovra::FileCaptureDevice>(
            std::vector<std::int16_t>(16000, 0), dovra::FileCaptureDevice::Pace::fast);
        engine_ = dovra::DictationEngine::create(account_, queue_, clock_, pool_, microphone, temp_,
                                                 std::move(setup));
        // Encoded once and saved with every job, which keeps the encoder out of the measured
        // passes.
        audio_ = dovra::AACEncoder::encode(dovra::FileCaptureDevice::readSpeech(kGoForward), 0.0);
    }

    // The engine goes first; whatever is still queued then runs while the account, the temp folder
    // and the pool still exist.
    ~Rig() {
        engine_.reset();
        queue_->runUntilIdle();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Twenty sent jobs on disk, each with the service's answer waiting for its poll.
    void layDown() {
        // Without this the entries of earlier passes would stay, and later passes would record
        // into a longer history than the first.
        account_->history().erase();
        const dovra::VoiceOptions options = account_->voiceOptions(std::nullopt);
        nlohmann::json held = nlohmann::json::object();
        for (int i = 0; i < kJobs; ++i) {
            dovra::PendingJob job;
            job.requestID = dovra::DovraAPI::newRequestID(clock_->date());
            job.options = options;
            job.sent = true;
            job.createdAt = clock_->date();
            account_->pending().save(job, audio_);
            // Keyed by request id, so the ids must differ: a duplicate would overwrite its
            // neighbour's answer and leave fewer than 20 held.
            held[job.requestID]["result"] = {{"status", 200},
                                             {"body",
                                              {{"text", "Go forward ten meters."},
                                               {"heardText", "go forward ten meters"},
                                               {"strength", options.strength},
                                               {"styleMode", options.style},
                                               {"requestId", job.requestID},
                                               {"segments", 0}}}};
        }
        standin().setStateDocument("voiceJobs", held);
        // Drops anything noted before this point, so the next polls() holds the coming pass's
        // requests alone.
        transport_->take();
    }

    // One pass over the laid-down jobs; milliseconds. Throws unless every job was recovered.
    double pass() {
        const Steady::time_point before = Steady::now();
        // The flow advances only while this thread runs the queue, which the wait below does until
        // the flow is done.
        auto flow = dovra::spawnMain(*queue_, engine_->recoverEligibleJobs());
        if (!queue_->runUntil([&] { return flow.isDone(); }, 120s)) {
            // After a timeout the flow is cancelled and given 30 s more to unwind, since it still
            // uses the engine and the queue that the rig is about to tear down.
            flow.cancel();
            queue_->runUntil([&] { return flow.isDone(); }, 30s);
            throw std::runtime_error("the pass did not end in time");
        }
        const double took = millis(Steady::now() - before);
        if (flow.result().size() != static_cast<std::size_t>(kJobs)) {
            throw std::runtime_error("the pass recovered " + std::to_string(flow.result().size()) +
                                     " jobs");
        }
        // A recovered job must also be gone from the store; this check comes after the time is
        // taken, so its listing costs the pass nothing.
        if (!account_->pending().list(clock_->date()).empty()) {
            throw std::runtime_error("jobs were left");
        }
        return took;
    }

    // Empties the notes as it returns them, so call it once after pass() and before the next
    // layDown().
    std::vector<dovra::HTTPRequest> polls() { return transport_->take(); }

private:
    dovra::test::ScratchFolder scratch_;
    std::shared_ptr<dovra::ManualMainQueue> queue_ = std::make_shared<dovra::ManualMainQueue>();
    std::shared_ptr<dovra::ThreadPool> pool_ = std::make_shared<dovra::ThreadPool>();
    std::shared_ptr<const dovra::Clock> clock_ = dovra::SystemClock::shared();
    std::shared_ptr<dovra::SecureBox> box_ =
        std::make_shared<dovra::SecureBox>(dovra::randomBytes(32));
    std::shared_ptr<dovra::InMemoryUserDefaults> defaults_ =
        std::make_shared<dovra::InMemoryUserDefaults>();
    std::shared_ptr<NotingTransport> transport_;
    std::shared_ptr<dovra::DovraAccount> account_;
    std::shared_ptr<dovra::PrivateTempDir> temp_;
    std::shared_ptr<dovra::DictationEngine> engine_;
    dovra::Bytes audio_;
};

// The same result requests, posted with one reused easy handle; milliseconds for all.
double barePolls(BareCurlPost& curl, const std::vector<dovra::HTTPRequest>& requests) {
    const Steady::time_point before = Steady::now();
    for (const dovra::HTTPRequest& request : requests) {
        std::vector<std::string> headers;
        // Rebuilding the header lines is part of the timed work, as is setting the address for
        // each request.
        for (const auto& [name, value] : request.headers) headers.push_back(name + ": " + value);
        curl.at(request.url);
        curl.use(headers, request.body);
        if (!curl.perform()) throw std::runtime_error("a bare poll failed");
        benchmark::DoNotOptimize(curl.answer().data());
    }
    return millis(Steady::now() - before);
}

void BM_RecoveryPassOverTwentyJobs(benchmark::State& state) {
    // Checked before the rig is made, because its constructor reads this recording.
    if (!std::filesystem::exists(kGoForward)) {
        state.SkipWithError("needs pocketsphinx-testdata");
        return;
    }
    double passMs = 0, bareMs = 0;
    std::int64_t passes = 0;
    try {
        Rig rig;
        BareCurlPost curl(standin().baseUrl());
        // Lives outside the loop because an odd pass posts the requests of the pass before it.
        // Pass 0 runs and then posts its own 20, pass 1 posts those 20 again and then runs, and
        // pass 2 is back to the first order.
        std::vector<dovra::HTTPRequest> requests;
        for (auto _ : state) {
            // The bare polls go first every other time; the first pass has none to copy yet.
            const bool bareFirst = passes % 2 == 1;
            // Has to come before layDown(), which sets new answers under new ids, while these
            // requests ask for the previous ids.
            if (bareFirst) bareMs += barePolls(curl, requests);
            rig.layDown();
            passMs += rig.pass();
            requests = rig.polls();
            // Both sides must make the same number of requests, or the difference per job would
            // mean nothing.
            if (requests.size() != static_cast<std::size_t>(kJobs)) {
                throw std::runtime_error("the pass did not poll once per job");
            }
            if (!bareFirst) bareMs += barePolls(curl, requests);
            ++passes;
        }
    } catch (const std::exception& error) {
        // Reached for failures in the rig's constructor as well; the return keeps partial sums out
        // of the counters.
        state.SkipWithError(error.what());
        return;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(passes, 1));
    state.counters["pass_ms"] = passMs / n;
    state.counters["bare_polls_ms"] = bareMs / n;
    state.counters["ratio"] = passMs / bareMs;
    // The sums are averaged over the passes, then split over the jobs: 6000 ms of passes and 4000
    // ms of bare polls over 20 passes give 2000 / 20 / 20 = 5 ms.
    state.counters["own_ms_per_job"] = (passMs - bareMs) / n / kJobs;
}

// Twenty passes give ten of each order, while a smoke run's single pass goes before its bare
// polls. The benchmark's own time covers the whole loop body, laying down included, so read the
// counters for the result.
BENCHMARK(BM_RecoveryPassOverTwentyJobs)
    ->Iterations(smokeRun() ? 1 : 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
