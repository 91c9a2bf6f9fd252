#pragma once

// One account's dictation engine against a stand-in child, on a manual main queue and virtual
// time: the fake microphone plays a take (real speech from pocketsphinx-testdata, or synthetic
// samples) in step with the clock, the stand-in hears the uploads with the on-device
// recognizer, and every wait of the voice pipeline is noted and passed in virtual time.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/DovraAccount.hpp"
#include "auth/SignedInUser.hpp"
#include "dictation/DictationEngine.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "foundation/Bytes.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"
#include "personalization/DictationEvidence.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/PathMonitor.hpp"
#include "platform/URLSessionTransport.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineConnectivity.hpp"
#include "recognition/OfflineInputSettings.hpp"
#include "recognition/OfflineReadiness.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "storage/SecureBox.hpp"
#include "stores/HistoryStore.hpp"
#include "stores/PendingJobStore.hpp"
#include "stores/PreferencesStore.hpp"
#include "stores/VoicePreferences.hpp"
#include "tests/kit/audio/FakeRecognitionBackend.hpp"
#include "tests/support/FakeCaptureDevice.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandinTest.hpp"
#include "usage/DictationTimeSaved.hpp"

namespace dovra::test {

inline constexpr int kRate = 16000;
inline constexpr std::size_t kTapFrames = 4096;  // one buffer of the streaming recorder's tap
inline constexpr const char* kFinishPath = "/v1/voice/finish";
inline constexpr const char* kResultPath = "/v1/voice/result";
inline constexpr const char* kSegmentPath = "/v1/voice/segment";
inline constexpr const char* kPolishPath = "/v1/polish";

// --- takes ------------------------------------------------------------------------------------

using Samples = std::vector<std::int16_t>;

// "go forward ten meters", 2.79 s of 16 kHz mono.
inline const Samples& goForward() {
    static const Samples samples = [] {
        std::ifstream in(kGoForward, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        Samples all(bytes.size() / 2);
        std::memcpy(all.data(), bytes.data(), all.size() * 2);
        return all;
    }();
    return samples;
}

// A take put together from pieces.
struct Take {
    Samples samples;

    Take& speech() {
        samples.insert(samples.end(), goForward().begin(), goForward().end());
        return *this;
    }
    Take& silence(double seconds) {
        samples.insert(samples.end(), static_cast<std::size_t>(std::llround(seconds * kRate)), 0);
        return *this;
    }
    // A 440 Hz sine of the given peak for whole 20 ms frames.
    Take& tone(std::size_t frames, double peak = 8000.0) {
        const std::size_t count = frames * 320;
        for (std::size_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(samples.size()) / kRate;
            samples.push_back(static_cast<std::int16_t>(
                std::lround(peak * std::sin(2.0 * std::numbers::pi * 440.0 * t))));
        }
        return *this;
    }
    Take& toneSeconds(double seconds, double peak = 8000.0) {
        return tone(static_cast<std::size_t>(std::llround(seconds / 0.02)), peak);
    }
    double seconds() const { return static_cast<double>(samples.size()) / kRate; }
};

// What the fake microphone plays: the loaded take, from the moment it was loaded; silence
// outside it.
class Tape {
public:
    void load(Samples samples, double at) {
        std::lock_guard guard(lock_);
        samples_ = std::make_shared<const Samples>(std::move(samples));
        start_ = at;
    }
    Signal signal() {
        return [this](double t, int) {
            std::shared_ptr<const Samples> samples;
            double start = 0;
            {
                std::lock_guard guard(lock_);
                samples = samples_;
                start = start_;
            }
            if (!samples) return 0.0f;
            const long long index = std::llround((t - start) * kRate);
            if (index < 0 || static_cast<std::size_t>(index) >= samples->size()) return 0.0f;
            return static_cast<float>((*samples)[static_cast<std::size_t>(index)]) / 32767.0f;
        };
    }

private:
    std::mutex lock_;
    std::shared_ptr<const Samples> samples_;
    double start_ = 0;
};

// --- doubles ----------------------------------------------------------------------------------

// The fake microphone, with opens that can be made to fail and an access request that waits
// for the test when asked to.
class TestMicrophone final : public CaptureDevice {
public:
    explicit TestMicrophone(Signal signal)
        : fake(std::make_shared<FakeCaptureDevice>(PcmFormat{SampleFormat::int16, kRate, 1, true},
                                                   std::move(signal))) {}

    std::unique_ptr<CaptureStream> open() override {
        if (failingOpens.load() > 0) {
            --failingOpens;
            throw CaptureError(CaptureError::Kind::refused, "the test refuses this capture");
        }
        return fake->open();
    }
    std::optional<PcmFormat> inputFormat() override { return fake->inputFormat(); }
    MicrophoneAuthorization authorization() override { return fake->authorization(); }
    bool requestAccess(std::stop_token stop) override {
        std::unique_lock lock(gateLock_);
        ++asking_;
        gateChanged_.notify_all();
        gateChanged_.wait(lock, [&] { return !holdAccess_; });
        --asking_;
        lock.unlock();
        return fake->requestAccess(stop);
    }

    // Access requests wait until released.
    void holdAccess() {
        std::lock_guard guard(gateLock_);
        holdAccess_ = true;
    }
    bool isAsking() {
        std::lock_guard guard(gateLock_);
        return asking_ > 0;
    }
    void releaseAccess() {
        {
            std::lock_guard guard(gateLock_);
            holdAccess_ = false;
        }
        gateChanged_.notify_all();
    }

    std::shared_ptr<FakeCaptureDevice> fake;
    std::atomic<int> failingOpens{0};

private:
    std::mutex gateLock_;
    std::condition_variable gateChanged_;
    bool holdAccess_ = false;
    int asking_ = 0;
};

// Reports the network as the test says, or never.
class TestPathMonitor final : public PathMonitor {
public:
    explicit TestPathMonitor(std::optional<bool> report) : report_(report) {}
    void start(Update update) override {
        if (report_) update(*report_);
    }

private:
    std::optional<bool> report_;
};

// A gate a blocking step waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    bool hasWaiter() {
        std::lock_guard guard(lock_);
        return waiting_ > 0;
    }
    void open() {
        {
            std::lock_guard guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

class TestEvidence final : public DictationEvidence {
public:
    struct Kept {
        std::string id;
        std::size_t bytes;
        std::int64_t ms;
        bool complete;
        Date createdAt;
    };
    bool keepDictation(const std::string& id, const Bytes& audio, std::int64_t ms, bool complete,
                       Date createdAt) override {
        if (std::shared_ptr<Gate> gate = hold) gate->wait();
        std::lock_guard guard(lock);
        kept.push_back({id, audio.size(), ms, complete, createdAt});
        return true;
    }
    std::vector<Kept> keptNow() {
        std::lock_guard guard(lock);
        return kept;
    }
    std::mutex lock;
    std::vector<Kept> kept;
    // When set, each keep waits there first (set and cleared by the test's thread while no
    // delivery runs).
    std::shared_ptr<Gate> hold;
};

class TestTimeSaved final : public DictationTimeSaved {
public:
    struct Recorded {
        std::string id;
        std::int64_t activeMs;
        std::string text;
        std::vector<std::string> languages;
        std::string kind;
    };
    bool record(const std::string& id, std::int64_t activeMs, const std::string& text,
                const std::vector<std::string>& languages, const std::string& kind) override {
        std::lock_guard guard(lock);
        recorded.push_back({id, activeMs, text, languages, kind});
        return activeMs > 0;
    }
    void startSync() override { ++syncs; }
    std::vector<Recorded> records() {
        std::lock_guard guard(lock);
        return recorded;
    }
    std::mutex lock;
    std::vector<Recorded> recorded;
    std::atomic<int> syncs{0};
};

// --- the fixture ------------------------------------------------------------------------------

// Public, so the tables of the tests can arrange it.
class DictationEngineFixture : public StandinTest {
public:
    using Engine = DictationEngine;

    void SetUp() override {
        if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
        StandinTest::SetUp();
        standinStarted = true;
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        microphone = std::make_shared<TestMicrophone>(tape.signal());
        account = openAccount();
        account->setVoiceEvidence(evidence);
        account->setTimeSaved(timeSaved);
        setPreferences([](VoicePreferences& p) { p.languages = {"en-US"}; });
    }

    // The stand-in hears unscripted uploads with the on-device model. For tests whose takes it
    // hears, it loads the model before it answers its port, not inside the first answer a test
    // waits for: a sanitized load on a busy machine took most of a minute there, and ran out both
    // the test's waits and the stand-in's own limit for hearing a take (which counts the load).
    // The others do without the load and the leak check over the model's heap at its exit.
    StandinProcessOptions standinOptions() const override {
        StandinProcessOptions options = StandinTest::standinOptions();
        if (standinHearsTakes()) options.extraArguments.push_back("--warm-recognizer");
        return options;
    }
    virtual bool standinHearsTakes() const { return false; }

    void TearDown() override {
        if (!standinStarted) return;
        engine.reset();
        // Timers of races already decided sleep on; let them end so nothing is left waiting.
        clock->advance(std::chrono::hours(1));
        queue->runUntilIdle();
        StandinTest::TearDown();
    }

    std::shared_ptr<DovraAccount> openAccount() {
        auto api = std::make_shared<DovraAPI>(
            baseUrl(), std::make_shared<URLSessionTransport>(DovraConfig::userAgent()),
            [](bool, std::stop_token) { return std::string("token"); });
        return std::make_shared<DovraAccount>(SignedInUser{"user-a", "a@example.com"},
                                              std::move(api), box, scratch / "app", defaults,
                                              std::vector<std::string>{}, clock);
    }

    void setPreferences(const std::function<void(VoicePreferences&)>& change) {
        account->preferences().update(change);
    }

    // On-device input switched on, its language marked ready or not.
    void enableOnDevice(bool ready, const std::string& language = "en-US") {
        OfflineInputSettings settings(defaults);
        settings.setEnabled(true);
        defaults->set(OfflineInputSettings::readyKey(language), ready);
    }

    // The voice pipeline as the program makes it, its waits noted and left to the driver.
    VoicePipeline pipeline(int attempts = 3) {
        std::shared_ptr<VoiceService> service =
            voiceService ? voiceService : std::make_shared<DovraVoiceCalls>(account->api());
        return VoicePipeline{
            std::move(service), attempts,
            [this, sleep = VoicePipeline::clockSleep(clock)](double seconds, std::stop_token stop) {
                {
                    std::lock_guard guard(waitsLock);
                    waits.push_back(seconds);
                    unpassed.push_back(seconds);
                }
                sleep(seconds, std::move(stop));
            }};
    }

    std::shared_ptr<DictationEngine> makeEngine(std::shared_ptr<CaptureDevice> device = nullptr,
                                                std::shared_ptr<const Clock> time = nullptr) {
        DictationEngine::Setup setup;
        setup.pipeline = pipeline();
        setup.readiness = std::make_shared<OfflineReadiness>(OfflineInputSettings(defaults),
                                                             [this](const std::string&) {
                                                                 ++readinessChecks;
                                                                 return OfflineModelState::ready;
                                                             });
        const std::optional<bool> report = networkReport;
        setup.connectivity = std::make_shared<OfflineConnectivity>(
            [report] { return std::make_unique<TestPathMonitor>(report); }, clock);
        setup.recognizers.make = [this](const std::string& language) {
            ++liveMakes;
            return liveRecognizer ? liveRecognizer(language) : nullptr;
        };
        setup.recognizers.makeOffline = [this](const std::string& language) {
            return offlineRecognizer ? offlineRecognizer(language) : nullptr;
        };
        setup.speech.isAuthorized = [this] { return speechAuthorized.load(); };
        setup.speech.requestAuthorization = [this] {
            ++speechRequests;
            return speechAuthorized.load();
        };
        setup.speech.askAuthorizationIfNeeded = [this] { ++speechAsks; };
        if (!device) device = microphone;
        if (!time) time = clock;
        engine = DictationEngine::create(account, mainQueue, time, pool, device, temp, setup);
        return engine;
    }

    // A recognizer over a fake backend that has heard `text` (nothing: it never finishes).
    std::shared_ptr<DeviceRecognizer> fakeRecognizer(std::optional<std::string> text,
                                                     std::shared_ptr<const Clock> on = nullptr) {
        auto backend = std::make_shared<FakeRecognitionBackend>(on ? on : idleClock);
        if (text) {
            backend->result.addFinal(*text);
            backend->result.markDone();
        }
        {
            std::lock_guard guard(recognizersLock);
            fakeBackends.push_back(backend);
        }
        return std::make_shared<DeviceRecognizer>(backend);
    }
    // The `index`th fake backend made so far (the factories run on pool threads), or null.
    std::shared_ptr<FakeRecognitionBackend> fakeBackend(std::size_t index) {
        std::lock_guard guard(recognizersLock);
        return index < fakeBackends.size() ? fakeBackends[index] : nullptr;
    }
    std::shared_ptr<FakeRecognitionBackend> lastFakeBackend() {
        std::lock_guard guard(recognizersLock);
        return fakeBackends.empty() ? nullptr : fakeBackends.back();
    }
    // The real recognizer for English, its waits in real time.
    std::shared_ptr<DeviceRecognizer> speechRecognizer() {
        auto recognizer = DeviceRecognizer::make("en-US");
        std::lock_guard guard(recognizersLock);
        if (recognizer) spoken.push_back(recognizer);
        return recognizer;
    }

    // --- driving ---------------------------------------------------------------------------

    // Runs a flow on main to its end without moving time.
    template <typename T>
    T runFlow(Task<T> task) {
        auto spawned = spawnMain(*queue, std::move(task));
        if (!queue->runUntil([&] { return spawned.isDone(); }, std::chrono::seconds(60))) {
            throw std::runtime_error("the flow did not end");
        }
        return spawned.result();
    }

    // Runs main-thread work until `done` holds; whenever everything waits on the clock, time
    // moves on by the pipeline's next noted wait, or else by 50 ms.
    bool drive(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (queue->runUntil(done, std::chrono::milliseconds(20))) break;
            if (!clock->waitForWaiters(1, std::chrono::milliseconds(0))) continue;
            std::optional<double> next;
            {
                std::lock_guard guard(waitsLock);
                if (!unpassed.empty()) {
                    next = unpassed.front();
                    unpassed.pop_front();
                }
            }
            clock->advance(next ? durationFromSeconds(*next) : std::chrono::milliseconds(50));
        }
        return true;
    }

    // Runs main-thread work until `condition` holds, also when other threads make it hold
    // without posting; time does not move.
    bool until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!queue->runUntil(condition, std::chrono::milliseconds(20))) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    }

    template <typename T>
    T driveFlow(SpawnedTask<T>& task) {
        if (!drive([&] { return task.isDone(); })) throw std::runtime_error("the flow did not end");
        return task.result();
    }

    std::optional<std::string> startTake(DictationOwner owner = DictationOwner::app,
                                         bool quiet = false) {
        return runFlow(engine->start(owner, quiet, [] { return true; }));
    }

    // Plays `take` into the recording, one tap buffer at a time with the clock in step, so the
    // segment watcher looks as it would while the user speaks.
    void play(const Take& take) {
        tape.load(take.samples, microphone->fake->playedSeconds());
        const std::size_t buffers = (take.samples.size() + kTapFrames - 1) / kTapFrames;
        for (std::size_t i = 0; i < buffers; ++i) {
            ASSERT_EQ(microphone->fake->play(1), 1u);
            clock->advance(std::chrono::milliseconds(256));
            queue->runUntilIdle();
        }
    }

    SpawnedTask<std::optional<std::string>> spawnFinish(
        DictationOwner owner = DictationOwner::app) {
        return spawnMain(*queue, engine->finish("dictation", owner));
    }

    std::optional<std::string> finishTake(DictationOwner owner = DictationOwner::app) {
        auto finishing = spawnFinish(owner);
        return driveFlow(finishing);
    }

    // Start, play, finish; the finish's answer.
    std::optional<std::string> dictate(const Take& take) {
        const std::optional<std::string> refused = startTake();
        if (refused) throw std::runtime_error("the take did not start: " + *refused);
        play(take);
        return finishTake();
    }

    // Waits until the stand-in has answered every segment the streamer cut.
    void waitForSegments(std::size_t parts) {
        ASSERT_TRUE(engine->streamer());
        std::shared_ptr<SegmentStreamer> streamer = engine->streamer();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (streamer->cuts().size() < parts + 1 || streamer->uploadsInFlight() > 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "segments not answered";
            // A watcher that was still looking when the last audio came looks again.
            if (streamer->cuts().size() < parts + 1 && clock->sleepers() >= 1) {
                clock->advance(std::chrono::milliseconds(100));
            }
            queue->runUntil([] { return false; }, std::chrono::milliseconds(20));
        }
    }
    // Waits until the real recognizer has heard `words`, so its finishing is prompt.
    void waitUntilHeard(const std::string& words) {
        std::shared_ptr<DeviceRecognizer> recognizer;
        {
            std::lock_guard guard(recognizersLock);
            if (!spoken.empty()) recognizer = spoken.back();
        }
        ASSERT_TRUE(recognizer);
        auto backend = std::dynamic_pointer_cast<MoonshineBackend>(recognizer->backend());
        ASSERT_TRUE(backend);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (dovra::test::spoken(backend->heardSoFar().value_or("")).find(words) ==
               std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recognizer heard nothing";
            std::this_thread::yield();
        }
    }

    // --- looking ---------------------------------------------------------------------------

    std::set<std::string> pendingFiles() {
        const auto folder = account->pending().directory();
        if (!std::filesystem::exists(folder)) return {};
        return ScratchFolder::names(folder);
    }
    std::vector<PendingJob> pendingJobs() { return account->pending().list(clock->date()); }
    std::vector<HistoryEntry> history() { return account->history().entries(); }
    std::vector<double> notedWaits() {
        std::lock_guard guard(waitsLock);
        return waits;
    }
    std::vector<std::string> paths() {
        std::vector<std::string> seen;
        for (const RecordedRequest& request : standin().requests()) {
            if (request.path.starts_with("/v1/")) seen.push_back(request.path);
        }
        return seen;
    }
    // The stand-in's record of a request's finish upload.
    nlohmann::json finishRecord(const std::string& requestID) {
        const auto jobs = standin().stateDocument("voiceJobs");
        if (!jobs || !jobs->contains(requestID)) return nullptr;
        return jobs->at(requestID).value("finish", nlohmann::json());
    }
    std::string requestIDOf(const RecordedRequest& request) {
        return request.header("x-dovra-voice-request");
    }

    bool standinStarted = false;
    ScratchFolder scratch;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    // What the engine (and a host the test makes) posts to: the manual queue, or a decorator
    // in front of it that a test puts here before SetUp.
    std::shared_ptr<MainQueue> mainQueue = queue;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // The clock of recognizers that must not give up by themselves: it never moves.
    std::shared_ptr<FakeClock> idleClock = std::make_shared<FakeClock>();
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::shared_ptr<PrivateTempDir> temp = std::make_shared<PrivateTempDir>(scratch / "private");
    std::shared_ptr<SecureBox> box = std::make_shared<SecureBox>(randomBytes(32));
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    std::shared_ptr<TestEvidence> evidence = std::make_shared<TestEvidence>();
    std::shared_ptr<TestTimeSaved> timeSaved = std::make_shared<TestTimeSaved>();
    Tape tape;
    std::shared_ptr<TestMicrophone> microphone;
    std::shared_ptr<DovraAccount> account;
    std::shared_ptr<DictationEngine> engine;

    // What the engine's seams answer.
    std::optional<bool> networkReport = true;
    // What the engine's pipeline talks to; the account's voice calls when none.
    std::shared_ptr<VoiceService> voiceService;
    DictationEngine::RecognizerFactory liveRecognizer;
    DictationEngine::RecognizerFactory offlineRecognizer;
    std::atomic<bool> speechAuthorized{true};
    std::atomic<int> speechRequests{0};
    std::atomic<int> speechAsks{0};
    std::atomic<int> liveMakes{0};
    std::atomic<int> readinessChecks{0};
    std::mutex recognizersLock;
    std::vector<std::shared_ptr<FakeRecognitionBackend>> fakeBackends;
    std::vector<std::shared_ptr<DeviceRecognizer>> spoken;

    std::mutex waitsLock;
    std::vector<double> waits;
    std::deque<double> unpassed;
};

// Whether `text` ends with `words`, compared as spoken words (without case and punctuation).
inline bool endsWithWords(const std::string& text, const std::string& words) {
    const std::string heard = dovra::test::spoken(text);
    return heard.size() >= words.size() &&
           heard.compare(heard.size() - words.size(), words.size(), words) == 0 &&
           (heard.size() == words.size() || heard[heard.size() - words.size() - 1] == ' ');
}

}  // namespace dovra::test
