#pragma once

// The guided reading of one account against a stand-in child: the fake microphone plays a
// LibriVox clip in tenths of a second with virtual time in step, on a manual main queue, with a
// lease and a notification center of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "account/ReadingModel.hpp"
#include "audio/InputLease.hpp"
#include "foundation/Localization.hpp"
#include "foundation/NotificationCenter.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "personalization/VoiceEvidenceStore.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"
#include "tests/personalization/PersonalizationHttpSupport.hpp"

namespace dovra::test {

inline constexpr const char* kScriptPath = "/v1/personalize/script";
inline constexpr const char* kProfilePath = "/v1/personalize/profile";

inline std::string veltan(const char* key) { return l10n::text(key, l10n::kAppTable); }

// Captures hand over a tenth of a second per buffer, so a take's length is exact.
class TenthsMicrophone final : public CaptureDevice {
public:
    explicit TenthsMicrophone(std::shared_ptr<TestMicrophone> inner) : inner_(std::move(inner)) {}

    std::unique_ptr<CaptureStream> open() override {
        return std::make_unique<Stream>(inner_->open());
    }
    std::optional<PcmFormat> inputFormat() override { return inner_->inputFormat(); }
    MicrophoneAuthorization authorization() override { return inner_->authorization(); }
    bool requestAccess(std::stop_token stop) override {
        return inner_->requestAccess(std::move(stop));
    }

private:
    class Stream final : public CaptureStream {
    public:
        explicit Stream(std::unique_ptr<CaptureStream> inner) : inner_(std::move(inner)) {}
        const PcmFormat& format() const override { return inner_->format(); }
        void start(std::size_t, Tap tap, EventHandler onEvent) override {
            inner_->start(static_cast<std::size_t>(inner_->format().sampleRate / 10),
                          std::move(tap), std::move(onEvent));
        }
        bool isRunning() const override { return inner_->isRunning(); }
        void stop() override { inner_->stop(); }

    private:
        std::unique_ptr<CaptureStream> inner_;
    };

    std::shared_ptr<TestMicrophone> inner_;
};

class ReadingModelFixture : public DictationEngineFixture {
public:
    void SetUp() override {
        DictationEngineFixture::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(clip())) GTEST_SKIP() << "needs the LibriVox clips";
        account->personalization()->grantConsent(clock->date());
        tenths = std::make_shared<TenthsMicrophone>(microphone);
        model = makeModel();
    }

    void TearDown() override {
        if (!standinStarted) return;
        standin().release();
        if (model) model->discard();
        // Every finish ends before the queue goes: a flow still waiting would never be freed.
        drive([&] {
            return std::all_of(finishes.begin(), finishes.end(),
                               [](const MainTaskHandle& flow) { return flow.isDone(); });
        });
        model.reset();
        drive([&] { return !lease.isTaken(); }, std::chrono::seconds(30));
        queue->runUntilIdle();
        DictationEngineFixture::TearDown();
    }

    static std::filesystem::path clip() {
        return kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav";
    }

    std::shared_ptr<ReadingModel> makeModel() {
        ReadingModel::Dependencies d;
        d.account = account;
        d.queue = queue;
        d.clock = clock;
        d.pool = pool;
        d.microphone = tenths;
        d.temporary = temp;
        d.lease = &lease;
        d.notifications = &notices;
        return ReadingModel::create(std::move(d));
    }

    // The stand-in's script for `language`: one read step and its length.
    void scriptFor(const std::string& language, int maxSeconds,
                   std::vector<std::string> steps = {
                       "The quick brown fox jumps over the lazy dog."}) {
        nlohmann::json read = nlohmann::json::array();
        for (const std::string& step : steps) read.push_back({{"type", "read"}, {"text", step}});
        nlohmann::json scripts =
            standin().stateDocument("personalizeScripts").value_or(nlohmann::json::object());
        scripts[language] = {{"steps", read}, {"maxSeconds", maxSeconds}};
        standin().setStateDocument("personalizeScripts", scripts);
    }

    void load() { runFlow(model->loadScript()); }

    void startTake() {
        runFlow(model->record());
        ASSERT_TRUE(model->isRecording()) << model->message().value_or("");
        ASSERT_TRUE(model->captureID().has_value());
        ASSERT_TRUE(lease.isHeld(*model->captureID()));
    }

    // The clip, then quiet, for exactly `seconds` in tenths, the clock in step.
    void speak(double seconds) {
        static const Bytes pcm = wavPCM(fileBytes(clip()));
        Samples samples(pcm.size() / 2);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
        tape.load(std::move(samples), microphone->fake->playedSeconds());
        const auto tenths = static_cast<std::size_t>(std::llround(seconds * 10));
        for (std::size_t i = 0; i < tenths; ++i) {
            ASSERT_EQ(microphone->fake->play(1), 1u);
            clock->advance(std::chrono::milliseconds(100));
        }
        queue->runUntilIdle();
    }

    // Finishes the take, keeping the finish's flow to wait for.
    void finishTake(ReadingModel& reading) {
        reading.finish();
        if (reading.finishTask()) finishes.push_back(reading.finishTask());
    }
    void finishTake() { finishTake(*model); }
    // Until every finish asked for has ended.
    bool finishesEnded() {
        return drive([&] {
            return std::all_of(finishes.begin(), finishes.end(),
                               [](const MainTaskHandle& flow) { return flow.isDone(); });
        });
    }

    // Until the finishing has ended.
    bool finished() {
        return drive([&] { return !model->busy() && !model->hasFinishTask(); });
    }

    // Script, take of `seconds`, finish, to the end.
    void readAloud(double seconds) {
        load();
        startTake();
        speak(seconds);
        finishTake();
        ASSERT_TRUE(finished());
    }

    // Runs the reading until its upload waits, held, at the stand-in.
    bool uploadHeld() {
        return drive([&] { return standin().held(kProfilePath) == 1; });
    }

    std::vector<RecordedRequest> uploads() { return standin().requests(kProfilePath); }
    // The upload's language and the seconds of its WAV.
    static std::string languageOf(const RecordedRequest& request) {
        const std::string key = "language=";
        const std::size_t at = request.query.find(key);
        if (at == std::string::npos) return "";
        const std::size_t end = request.query.find('&', at);
        return request.query.substr(
            at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    }
    static double secondsOf(const RecordedRequest& request) {
        const Bytes wav(request.body.begin(), request.body.end());
        return static_cast<double>(wavPCM(wav).size()) / 2.0 / kRate;
    }
    std::string scriptLanguageAsked(std::size_t index = 0) {
        const auto asked = standin().requests(kScriptPath);
        if (index >= asked.size()) return "";
        return nlohmann::json::parse(asked[index].body).value("language", "");
    }
    std::set<std::string> takeFiles() {
        std::set<std::string> found;
        for (const std::string& name : ScratchFolder::names(temp->path())) {
            if (name.starts_with(ReadingModel::takePrefix)) found.insert(name);
        }
        return found;
    }

    // Evidence switched on: an analysis stored first, as a finished reading leaves one.
    void evidenceOn() {
        VoiceAnalysis analysis;
        analysis.summary = "A calm voice.";
        PersonalizationStore& store = *account->personalization();
        store.storeAnalysis(analysis, clock->date(), store.epoch(), true);
        account->evidence()->setEnabled(true);
        ASSERT_TRUE(account->evidence()->status().needsReading);
    }

    InputLease lease;
    NotificationCenter notices;
    std::shared_ptr<TenthsMicrophone> tenths;
    std::shared_ptr<ReadingModel> model;
    std::vector<MainTaskHandle> finishes;
};

}  // namespace dovra::test
