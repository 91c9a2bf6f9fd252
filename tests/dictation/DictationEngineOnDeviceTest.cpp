// The on-device route after recording (the live recognizer's pass and its outcomes), retrying a
// kept take on the device, and retrying or restarting a service take.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "foundation/Localization.hpp"
#include "platform/MoonshineBackend.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "recognition/OfflineInput.hpp"
#include "recognition/OfflineLanguageMatch.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"
#include "tests/support/StandingClock.hpp"

namespace dovra::test {
namespace {

using RecognizerMaker = std::function<std::shared_ptr<DeviceRecognizer>()>;

std::string kit(const char* key) { return l10n::text(key, l10n::kKitTable); }

// Opens gates when the test ends, however it ends, so no thread is left waiting at one.
class OpenedAtEnd {
public:
    explicit OpenedAtEnd(std::vector<Gate*> gates) : gates_(std::move(gates)) {}
    ~OpenedAtEnd() {
        for (Gate* gate : gates_) gate->open();
    }
    OpenedAtEnd(const OpenedAtEnd&) = delete;
    OpenedAtEnd& operator=(const OpenedAtEnd&) = delete;

private:
    std::vector<Gate*> gates_;
};

VoiceFailure noSpeech() {
    return VoiceFailure(NextAction::newRecording, kit("failure.no_speech"), "offline_no_speech");
}
VoiceFailure recognitionFailed() {
    return VoiceFailure(NextAction::retry, kit("offline.err.failed"), "offline_failed");
}
VoiceFailure modelMissing(const std::string& language) {
    return VoiceFailure(NextAction::retry,
                        l10n::textFormat("offline.err.model", l10n::kKitTable,
                                         {OfflineInput::languageName(language)}),
                        "offline_model");
}

// Public, so the tables of the tests can arrange it.
class DictationEngineOnDevice : public DictationEngineFixture {
public:
    void SetUp() override {
        DictationEngineFixture::SetUp();
        if (IsSkipped()) return;
        enableOnDevice(true);
        networkReport = false;
        makeEngine();
    }

    // Records "go forward ten meters" on the on-device route, its live recognizer made by
    // `live`; the finish's answer.
    std::optional<std::string> onDeviceTake(const RecognizerMaker& live) {
        offlineRecognizer = [live](const std::string&) { return live(); };
        const std::optional<std::string> refused = startTake();
        if (refused) throw std::runtime_error("the take did not start: " + *refused);
        language = engine->offlineLanguage().value().value_or("");
        if (language.empty()) throw std::runtime_error("the take is not on the device");
        play(Take().speech());
        return finishTake();
    }
    // An on-device take whose recognition failed, kept for a retry.
    void failedTake() {
        const int checks = readinessChecks.load();
        ASSERT_EQ(onDeviceTake([this] { return failingRecognizer(); }), std::nullopt);
        ASSERT_EQ(engine->state().value(), DictationState::failed(recognitionFailed()));
        ASSERT_TRUE(engine->offlineRetry());
        // The failure's own check of the language is over before a test counts checks.
        ASSERT_TRUE(until([&] { return readinessChecks.load() == checks + 1; }));
    }

    std::shared_ptr<DeviceRecognizer> failingRecognizer() {
        auto recognizer = fakeRecognizer(std::nullopt);
        lastFakeBackend()->result.markFailed();
        return recognizer;
    }
    std::shared_ptr<DeviceRecognizer> silentRecognizer() {
        auto recognizer = fakeRecognizer(std::nullopt);
        lastFakeBackend()->result.markDone();
        return recognizer;
    }

    SpawnedTask<std::optional<std::string>> spawnRetry(const std::string& source = "dictation",
                                                       DictationOwner owner = DictationOwner::app) {
        return spawnMain(*queue, engine->retry(source, owner));
    }
    // Retries without moving time. A retry that does not end is cancelled and waited for, so
    // no recognition of it outlives the test.
    std::optional<std::string> retryNow(const std::string& source = "dictation") {
        auto retrying = spawnRetry(source);
        if (!until([&] { return retrying.isDone(); })) {
            retrying.cancel();
            until([&] { return retrying.isDone(); });
            throw std::runtime_error("no end");
        }
        return retrying.result();
    }

    // The files a retry's recognition wrote into the private folder and left there.
    std::set<std::string> offlineFiles() {
        std::set<std::string> left;
        if (!std::filesystem::exists(temp->path())) return left;
        for (const std::string& name : ScratchFolder::names(temp->path())) {
            if (name.starts_with("offline-")) left.insert(name);
        }
        return left;
    }

    std::string language;
};

// What each outcome of the take's pass does: a text is delivered, nothing heard asks for a new
// recording, a failure keeps the take for a retry and has the model looked at again. The job of
// an on-device take is never written to the pending store.
TEST_F(DictationEngineOnDevice, OutcomesOfTheTakesPass) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<DeviceRecognizer>(DictationEngineOnDevice&)> live;
        std::optional<std::string> delivered;
        std::optional<VoiceFailure> failure;
        bool kept;
        std::optional<std::string> heard = std::nullopt;  // when not the delivered text
    };
    const std::vector<Case> cases = {
        {"heard text", [](auto& t) { return t.fakeRecognizer("  turn left \n"); }, "turn left",
         std::nullopt, false},
        // The key let go with no pause after the last word.
        {"a clause left open", [](auto& t) { return t.fakeRecognizer("seven of hearts,"); },
         "seven of hearts.", std::nullopt, false, "seven of hearts,"},
        {"white space", [](auto& t) { return t.fakeRecognizer(" \n\t "); }, std::nullopt,
         noSpeech(), false},
        {"nothing heard", [](auto& t) { return t.silentRecognizer(); }, std::nullopt, noSpeech(),
         false},
        {"recognition failed", [](auto& t) { return t.failingRecognizer(); }, std::nullopt,
         recognitionFailed(), true},
        {"past its 4 s", [](auto& t) { return t.fakeRecognizer(std::nullopt, t.clock); },
         std::nullopt, recognitionFailed(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        const std::size_t entries = history().size();
        const int checks = readinessChecks.load();
        const std::optional<std::string> answer = onDeviceTake([&] { return c.live(*this); });
        EXPECT_EQ(answer, c.delivered);
        EXPECT_EQ(lastFakeBackend()->lastLimit(), 4.0);
        EXPECT_FALSE(engine->isActive());
        EXPECT_EQ(engine->progress().value(), c.delivered ? 1.0 : 0.0);
        EXPECT_FALSE(engine->lastJob());
        EXPECT_EQ(engine->retryAvailable().value(), c.kept);
        if (c.delivered) {
            EXPECT_EQ(engine->state().value(), DictationState::finished(*c.delivered));
            ASSERT_EQ(history().size(), entries + 1);
            EXPECT_EQ(history()[0].text, *c.delivered);
            EXPECT_EQ(history()[0].source, "dictation");
            EXPECT_EQ(history()[0].heardText, c.heard ? c.heard : c.delivered);
        } else {
            EXPECT_EQ(engine->state().value(), DictationState::failed(*c.failure));
            EXPECT_EQ(history().size(), entries);
        }
        ASSERT_EQ(engine->offlineRetry().has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(engine->offlineRetry()->language, language);
            EXPECT_GT(engine->offlineRetry()->audio.size(), 1000u);
            // The language's readiness is checked again, off main.
            EXPECT_TRUE(until([&] { return readinessChecks.load() == checks + 1; }));
        }
        EXPECT_TRUE(pendingFiles().empty());
    }
}

// The account closing while the take's recognizer finishes: the take ends idle, nothing kept.
TEST_F(DictationEngineOnDevice, TheAccountClosingDuringThePassKeepsNothing) {
    offlineRecognizer = [this](const std::string&) { return fakeRecognizer(std::nullopt, clock); };
    ASSERT_EQ(startTake(), std::nullopt);
    play(Take().speech());
    auto finishing = spawnFinish();
    ASSERT_TRUE(drive([&] { return lastFakeBackend()->finishes() == 1; }));
    account->close();
    EXPECT_EQ(driveFlow(finishing), std::nullopt);
    EXPECT_TRUE(engine->state().value().isIdle());
    EXPECT_EQ(engine->progress().value(), 0.0);
    EXPECT_FALSE(engine->offlineRetry());
    EXPECT_FALSE(engine->retryAvailable().value());
    EXPECT_TRUE(history().empty());
}

// A cancel during the take's pass, then a retry: the first pass's late outcome finds a newer
// pass running and changes nothing; the newer pass's text is delivered.
TEST_F(DictationEngineOnDevice, AStaleOutcomeIsDroppedAfterASecondPass) {
    Gate firstHeld;
    Gate secondHeld;
    const OpenedAtEnd opened({&firstHeld, &secondHeld});
    offlineRecognizer = [&](const std::string&) {
        auto recognizer = fakeRecognizer("first");
        lastFakeBackend()->onFinish = [&firstHeld] { firstHeld.wait(); };
        return recognizer;
    };
    ASSERT_EQ(startTake(), std::nullopt);
    play(Take().speech());
    auto finishing = spawnFinish();
    ASSERT_TRUE(drive([&] { return firstHeld.hasWaiter(); }));
    engine->cancel();
    EXPECT_TRUE(engine->state().value().isIdle());
    ASSERT_TRUE(engine->offlineRetry());
    EXPECT_TRUE(engine->retryAvailable().value());

    offlineRecognizer = [&](const std::string&) {
        auto recognizer = fakeRecognizer("second");
        lastFakeBackend()->onFinish = [&secondHeld] { secondHeld.wait(); };
        return recognizer;
    };
    auto retrying = spawnRetry();
    ASSERT_TRUE(until([&] { return secondHeld.hasWaiter(); }));
    firstHeld.open();
    ASSERT_TRUE(until([&] { return finishing.isDone(); }));
    EXPECT_EQ(finishing.result(), std::nullopt);
    EXPECT_TRUE(engine->state().value().isProcessing());
    EXPECT_TRUE(history().empty());

    secondHeld.open();
    ASSERT_TRUE(until([&] { return retrying.isDone(); }));
    EXPECT_EQ(retrying.result(), "second");
    EXPECT_EQ(engine->state().value(), DictationState::finished("second"));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text, "second");
}

// A take whose live recognition failed is recognised again from its audio by the installed
// model: the entry has the given source and the recognised words as heard text.
TEST_F(DictationEngineOnDevice, AFailedTakeRetriedIsRecognisedFromItsAudio) {
    failedTake();
    // The model is loaded before the retry, whose wait then holds only the decode: a sanitized
    // load on a busy machine took most of that wait.
    MoonshineBackend::warmUp();
    MoonshineBackend::settle();
    ASSERT_TRUE(MoonshineBackend::loaded());
    // The real model's decode is waited for to its end: on the machine's clock its time limit
    // ran out under load, and the retry failed with its words on the way.
    offlineRecognizer = [](const std::string& language) -> std::shared_ptr<DeviceRecognizer> {
        const std::optional<std::string> identifier =
            OfflineLanguageMatch::recognizerIdentifier(language);
        if (!identifier) return nullptr;
        return std::make_shared<DeviceRecognizer>(
            MoonshineBackend::make(*identifier, std::make_shared<StandingClock>()));
    };
    std::vector<double> heard;
    engine->setOnProgress([&](double value) { heard.push_back(value); });
    const std::optional<std::string> text = retryNow("history");
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters")) << *text;
    EXPECT_EQ(engine->state().value(), DictationState::finished(*text));
    EXPECT_EQ(engine->progress().value(), 1.0);
    EXPECT_EQ(heard, (std::vector<double>{0.05, 1.0}));
    EXPECT_FALSE(engine->offlineRetry());
    EXPECT_FALSE(engine->retryAvailable().value());
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].text, *text);
    EXPECT_EQ(history()[0].source, "history");
    EXPECT_EQ(history()[0].heardText, *text);
    // Not a fresh take: no voice evidence and no time saved.
    EXPECT_TRUE(evidence->kept.empty());
    EXPECT_TRUE(timeSaved->records().empty());
    EXPECT_TRUE(offlineFiles().empty());
}

// No recognizer for the language (its model removed, or made only after 3 s): "offline_model",
// the model looked at again, the take still kept; a later retry can succeed.
TEST_F(DictationEngineOnDevice, ARetryWithoutARecognizerKeepsTheTake) {
    struct Case {
        const char* name;
        bool slow;  // made, but only after the limit
    };
    for (const Case c : {Case{"the model removed", false}, Case{"made past 3 s", true}}) {
        SCOPED_TRACE(c.name);
        makeEngine();
        failedTake();
        const OfflineRetry kept = *engine->offlineRetry();
        const int checks = readinessChecks.load();
        auto making = std::make_shared<Gate>();
        const OpenedAtEnd opened({making.get()});
        offlineRecognizer = [this, making, slow = c.slow](const std::string&) {
            if (!slow) return std::shared_ptr<DeviceRecognizer>();
            making->wait();
            return fakeRecognizer("too late");
        };
        const std::size_t backends = fakeBackends.size();
        const std::size_t timers = clock->pendingTimers();
        auto retrying = spawnRetry();
        if (c.slow) {
            // The race's timer runs before its time is passed.
            ASSERT_TRUE(
                until([&] { return making->hasWaiter() && clock->pendingTimers() == timers + 1; }));
            clock->advance(std::chrono::seconds(3));
        }
        ASSERT_TRUE(until([&] { return retrying.isDone(); }));
        EXPECT_EQ(retrying.result(), std::nullopt);
        EXPECT_EQ(engine->state().value(), DictationState::failed(modelMissing(language)));
        EXPECT_EQ(engine->progress().value(), 0.0);
        EXPECT_EQ(engine->offlineRetry(), kept);
        EXPECT_TRUE(engine->retryAvailable().value());
        EXPECT_TRUE(until([&] { return readinessChecks.load() == checks + 1; }));
        if (c.slow) {
            making->open();
            EXPECT_TRUE(until(
                [&] { return fakeBackend(backends) && fakeBackend(backends)->cancels() == 1; }));
        }

        offlineRecognizer = [this](const std::string&) { return fakeRecognizer("go forward"); };
        EXPECT_EQ(retryNow(), "go forward");
        EXPECT_EQ(engine->state().value(), DictationState::finished("go forward"));
        EXPECT_FALSE(engine->offlineRetry());
        // The kept audio was fed to the new recognizer.
        EXPECT_GT(lastFakeBackend()->appends(), 0);
        EXPECT_EQ(lastFakeBackend()->lastLimit(), 20.0);
    }
}

// A cancel while the recognizer is made, or during the retry's recognition, and a recognition
// that runs past 20 s: the take stays kept, nothing is delivered, and no audio file is left in
// the private folder.
TEST_F(DictationEngineOnDevice, AnInterruptedRetryKeepsTheTake) {
    struct Case {
        const char* name;
        std::function<void(DictationEngineOnDevice&, SpawnedTask<std::optional<std::string>>&)>
            interrupt;
        DictationState ending;
    };
    auto making = std::make_shared<Gate>();
    const OpenedAtEnd opened({making.get()});
    const std::vector<Case> cases = {
        {"a cancel while the recognizer is made",
         [making](auto& t, auto& retrying) {
             t.offlineRecognizer = [&t, making](const std::string&) {
                 making->wait();
                 return t.fakeRecognizer("made");
             };
             retrying = t.spawnRetry();
             ASSERT_TRUE(t.until([&] { return making->hasWaiter(); }));
             t.engine->cancel();
             EXPECT_TRUE(t.engine->state().value().isProcessing());
             making->open();
             ASSERT_TRUE(t.until([&] { return retrying.isDone(); }));
             EXPECT_EQ(t.lastFakeBackend()->cancels(), 1);
             EXPECT_EQ(t.lastFakeBackend()->appends(), 0);
         },
         DictationState::idle()},
        {"a cancel during the recognition",
         [](auto& t, auto& retrying) {
             t.offlineRecognizer = [&t](const std::string&) {
                 return t.fakeRecognizer(std::nullopt);
             };
             const std::size_t made = t.fakeBackends.size();
             retrying = t.spawnRetry();
             ASSERT_TRUE(t.until(
                 [&] { return t.fakeBackend(made) && t.fakeBackend(made)->finishes() == 1; }));
             t.engine->cancel();
             ASSERT_TRUE(t.until([&] { return retrying.isDone(); }));
         },
         DictationState::idle()},
        {"the retry's own flow cancelled during the recognition",
         [](auto& t, auto& retrying) {
             t.offlineRecognizer = [&t](const std::string&) {
                 return t.fakeRecognizer(std::nullopt);
             };
             const std::size_t made = t.fakeBackends.size();
             retrying = t.spawnRetry();
             ASSERT_TRUE(t.until(
                 [&] { return t.fakeBackend(made) && t.fakeBackend(made)->finishes() == 1; }));
             retrying.cancel();
             ASSERT_TRUE(t.until([&] { return retrying.isDone(); }));
             EXPECT_GE(t.fakeBackend(made)->cancels(), 1);
         },
         DictationState::idle()},
        {"the recognition past 20 s",
         [](auto& t, auto& retrying) {
             t.offlineRecognizer = [&t](const std::string&) {
                 return t.fakeRecognizer(std::nullopt, t.clock);
             };
             const std::size_t made = t.fakeBackends.size();
             retrying = t.spawnRetry();
             ASSERT_TRUE(t.drive([&] { return retrying.isDone(); }));
             ASSERT_TRUE(t.fakeBackend(made));
             EXPECT_EQ(t.fakeBackend(made)->lastLimit(), 20.0);
         },
         DictationState::failed(recognitionFailed())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        failedTake();
        const OfflineRetry kept = *engine->offlineRetry();
        SpawnedTask<std::optional<std::string>> retrying;
        c.interrupt(*this, retrying);
        EXPECT_EQ(retrying.result(), std::nullopt);
        EXPECT_EQ(engine->state().value(), c.ending);
        EXPECT_EQ(engine->progress().value(), 0.0);
        EXPECT_EQ(engine->offlineRetry(), kept);
        EXPECT_TRUE(engine->retryAvailable().value());
        EXPECT_TRUE(history().empty());
        EXPECT_TRUE(offlineFiles().empty());
    }
}

// What retry and restart refuse: a restart while an on-device take is kept, and a retry by
// another owner than the take's.
TEST_F(DictationEngineOnDevice, RetryAndRestartRefusals) {
    failedTake();
    const DictationState failed = engine->state().value();
    const OfflineRetry kept = *engine->offlineRetry();
    int makes = 0;
    offlineRecognizer = [&](const std::string&) {
        ++makes;
        return fakeRecognizer("never");
    };
    struct Case {
        const char* name;
        std::function<Task<std::optional<std::string>>()> call;
    };
    const std::vector<Case> cases = {
        {"restart with a take kept",
         [&] { return engine->restart("dictation", DictationOwner::app); }},
        {"retry from the keyboard after an app take",
         [&] { return engine->retry("dictation", DictationOwner::keyboard); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runFlow(c.call()), std::nullopt);
        EXPECT_EQ(engine->state().value(), failed);
        EXPECT_EQ(engine->offlineRetry(), kept);
        EXPECT_TRUE(engine->retryAvailable().value());
        EXPECT_EQ(makes, 0);
    }
    EXPECT_TRUE(paths().empty());
}

// --- the service take -------------------------------------------------------------------------

class DictationEngineServiceRetry : public DictationEngineFixture {
protected:
    bool standinHearsTakes() const override { return true; }
    void SetUp() override {
        DictationEngineFixture::SetUp();
        if (IsSkipped()) return;
        makeEngine();
    }
    // A service take the service refuses for the quota: kept as the last job for a retry.
    PendingJob refusedTake() {
        standin().script(
            {{"path", kFinishPath}, {"status", 402}, {"json", {{"error", "quota_exceeded"}}}});
        EXPECT_EQ(dictate(Take().speech()), std::nullopt);
        EXPECT_TRUE(engine->retryAvailable().value());
        if (!engine->lastJob()) throw std::runtime_error("no job kept");
        return *engine->lastJob();
    }
    std::set<std::string> filesOf(const std::string& requestID) {
        const std::string stem = PendingJobStore::fileStem(requestID);
        return {stem + ".audio", stem + ".job"};
    }
};

// A retry sends the same job again: the service is asked for its result, finds none, and the
// audio goes again under the same request id.
TEST_F(DictationEngineServiceRetry, ARetrySendsTheSameRequestAgain) {
    const PendingJob job = refusedTake();
    EXPECT_EQ(runFlow(engine->retry("dictation", DictationOwner::keyboard)), std::nullopt);
    auto retrying = spawnMain(*queue, engine->retry("history", DictationOwner::app));
    const std::optional<std::string> text = driveFlow(retrying);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters"));
    const std::vector<RecordedRequest> finishes = standin().requests(kFinishPath);
    ASSERT_EQ(finishes.size(), 2u);
    EXPECT_EQ(requestIDOf(finishes[1]), job.requestID);
    EXPECT_EQ(paths(), (std::vector<std::string>{kFinishPath, kResultPath, kFinishPath}));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].source, "history");
    EXPECT_TRUE(pendingFiles().empty());
    EXPECT_FALSE(engine->retryAvailable().value());
}

// A restart saves a new job under a new request id, and only then removes the old job's files;
// the send carries the new id. When the new job cannot be saved, the old one stays the job
// kept for a retry and nothing is sent.
TEST_F(DictationEngineServiceRetry, ARestartSavesTheNewJobBeforeTheOldOneGoes) {
    const PendingJob old = refusedTake();
    ASSERT_EQ(pendingFiles(), filesOf(old.requestID));
    standin().script({{"path", kFinishPath}, {"then", "serve"}, {"hold", true}});
    auto restarting = spawnMain(*queue, engine->restart("dictation", DictationOwner::app));
    ASSERT_TRUE(until([&] { return standin().held(kFinishPath) == 1; }));
    const std::vector<RecordedRequest> finishes = standin().requests(kFinishPath);
    ASSERT_EQ(finishes.size(), 2u);
    const std::string fresh = requestIDOf(finishes[1]);
    EXPECT_NE(fresh, old.requestID);
    EXPECT_EQ(pendingFiles(), filesOf(fresh));
    EXPECT_FALSE(engine->lastJob());
    standin().release(kFinishPath);
    const std::optional<std::string> text = driveFlow(restarting);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters"));
    EXPECT_TRUE(pendingFiles().empty());
    ASSERT_EQ(history().size(), 1u);

    // The file-size limit binds root too: the new job's audio cannot be written.
    const PendingJob kept = refusedTake();
    const DictationState failed = engine->state().value();
    const std::size_t sent = standin().requests(kFinishPath).size();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::optional<std::string> refused =
        runFlow(engine->restart("dictation", DictationOwner::app));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_EQ(engine->state().value(), failed);
    EXPECT_EQ(engine->lastJob(), kept);
    EXPECT_TRUE(engine->retryAvailable().value());
    EXPECT_EQ(pendingFiles(), filesOf(kept.requestID));
    EXPECT_EQ(standin().requests(kFinishPath).size(), sent);
}

}  // namespace
}  // namespace dovra::test
