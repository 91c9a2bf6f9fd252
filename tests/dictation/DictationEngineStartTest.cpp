// Starting a take: the route it takes, what it records with, and every way a start refuses.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Localization.hpp"
#include "foundation/Uuid.hpp"
#include "recognition/OfflineInput.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

namespace dovra::test {
namespace {

// Expected messages come from the same localization table as the product's text, so a test pins
// the key an answer belongs to and not its wording.
std::string kit(const char* key) { return l10n::text(key, l10n::kKitTable); }

class DictationEngineStart : public DictationEngineFixture {
protected:
    // A finished take, as the last one of the engine (delivered without recording).
    void finishedBefore() {
        // The job gets a new ID and the virtual clock's date, and delivering it leaves the engine
        // in its finished state. Tests call this before a refused start: from an idle engine, a
        // later check for idle would pass even if the refusal had not touched the state.
        // ASSERT_TRUE returns from this helper alone, so a failure marks the test as failed but
        // the caller goes on.
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(clock->date());
        job.createdAt = clock->date();
        runFlow(engine->deliver(job, VoiceTextResult{"Earlier.", "earlier", std::nullopt},
                                "dictation", false, 0, false, false, std::nullopt));
        ASSERT_TRUE(engine->state().value().finishedCase());
    }
};

// What a started take records with, by route.
struct RouteCase {
    // Becomes the suffix of the generated test's name, so it has to be unique among the cases and
    // made of letters and digits.
    const char* name;
    std::function<void(DictationEngineStart&)> arrange;  // before the engine is made
    bool quiet = false;
    bool timeRuns = false;  // the start waits on the clock
    bool streaming = true;
    bool liveRecognizer = false;
    // When set, true expects a live streamer and false one that sends segments.
    std::optional<bool> streamerLive;  // none: no streamer
    // Set for takes the on-device recognizer handles. A value here also makes the test expect a
    // device, even with liveRecognizer false.
    std::optional<std::string> offlineLanguage;
};

class DictationEngineRoute : public DictationEngineStart,
                             public ::testing::WithParamInterface<RouteCase> {};

TEST_P(DictationEngineRoute, TakesTheRouteItsSettingsGive) {
    const RouteCase& c = GetParam();
    // Unless a case says otherwise, a live recognizer can be made and the device is offline.
    liveRecognizer = [this](const std::string&) { return fakeRecognizer("live"); };
    offlineRecognizer = [this](const std::string&) { return fakeRecognizer("offline"); };
    // Runs after the default factories are set, so a case can replace one of them, and before the
    // engine is made, so the engine starts out with the case's settings. A null function leaves
    // the defaults alone.
    if (c.arrange) c.arrange(*this);
    makeEngine();
    std::optional<std::string> refused;
    if (c.timeRuns) {
        // A start that waits on virtual time is spawned first, so the test keeps control and can
        // drive it to its answer.
        auto starting =
            spawnMain(*queue, engine->start(DictationOwner::app, c.quiet, [] { return true; }));
        refused = driveFlow(starting);
    } else {
        refused = startTake(DictationOwner::app, c.quiet);
    }
    // No value means the take started; a string is the refusal's message. The test stops here on a
    // refusal, because everything below looks at a running take.
    ASSERT_EQ(refused, std::nullopt);
    EXPECT_TRUE(engine->state().value().isRecording());
    EXPECT_EQ(engine->usingStreaming(), c.streaming);
    // Both kinds of recognizer appear as the engine's device. The "offline" case has
    // liveRecognizer false but the language "en-US", so a device is expected; "realtimeInput" has
    // neither, so none is.
    EXPECT_EQ(engine->device() != nullptr, c.liveRecognizer || c.offlineLanguage.has_value());
    EXPECT_EQ(engine->streamer() != nullptr, c.streamerLive.has_value());
    // The second condition keeps a missing streamer a plain failure of the check above instead of
    // a null dereference.
    if (c.streamerLive && engine->streamer()) {
        EXPECT_EQ(engine->streamer()->live(), *c.streamerLive);
    }
    EXPECT_EQ(engine->offlineLanguage().value(), c.offlineLanguage);
    EXPECT_TRUE(engine->startedAt().value().has_value());
    ASSERT_TRUE(engine->currentRecordingID().has_value());
    EXPECT_TRUE(isValidUuid(*engine->currentRecordingID()));
    engine->cancel();
    EXPECT_TRUE(engine->state().value().isIdle());
}

// After the arranging function the values follow the field order: quiet, timeRuns, streaming,
// liveRecognizer, streamerLive, offlineLanguage. The last case lets one microphone open fail: the
// streaming recorder uses that failure up, the file recorder's open then succeeds, and the take
// starts with streaming false and neither device nor streamer.
INSTANTIATE_TEST_SUITE_P(
    Routes, DictationEngineRoute,
    ::testing::Values(
        RouteCase{"onDeviceOff", nullptr, false, false, true, true, std::nullopt, std::nullopt},
        RouteCase{"onlineWithinTheWait",
                  [](DictationEngineStart& t) {
                      t.enableOnDevice(true);
                      // With the network reported as there, enabling on-device input changes
                      // nothing: the take still gets the live recognizer and no offline language.
                      t.networkReport = true;
                  },
                  false, false, true, true, std::nullopt, std::nullopt},
        RouteCase{"offline",
                  [](DictationEngineStart& t) {
                      t.enableOnDevice(true);
                      // A definite report that the network is gone settles the route without a
                      // wait, so timeRuns stays false.
                      t.networkReport = false;
                  },
                  false, false, true, false, std::nullopt, "en-US"},
        RouteCase{"noReportCountsAsOffline",
                  [](DictationEngineStart& t) {
                      t.enableOnDevice(true);
                      // Without a report the start waits for one on the virtual clock before it
                      // takes the offline route, which is why this case sets timeRuns.
                      t.networkReport = std::nullopt;
                  },
                  false, true, true, false, std::nullopt, "en-US"},
        RouteCase{"realtimeInput",
                  [](DictationEngineStart& t) {
                      // The default factory could make a live recognizer here, yet none is
                      // expected: realtime input goes through a live streamer instead.
                      t.setPreferences([](VoicePreferences& p) { p.realtimeInput = true; });
                  },
                  false, false, true, false, true, std::nullopt},
        RouteCase{"twoLanguages",
                  [](DictationEngineStart& t) {
                      // A second language rules out the live recognizer although one can be made,
                      // and the take falls to a streamer that is not live.
                      t.setPreferences([](VoicePreferences& p) {
                          p.languages = {"en-US", "de-DE"};
                      });
                  },
                  false, false, true, false, false, std::nullopt},
        RouteCase{"noLiveRecognizer", [](DictationEngineStart& t) { t.liveRecognizer = nullptr; },
                  false, false, true, false, false, std::nullopt},
        RouteCase{"streamingFailsSoTheFileRecorderTakesIt",
                  [](DictationEngineStart& t) { t.microphone->failingOpens = 1; }, false, false,
                  false, false, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An instruction goes to the service with its own options, whatever the network says.
TEST_F(DictationEngineStart, AnInstructionTakeUsesItsOwnOptions) {
    // These two settings alone would send an ordinary take to the on-device recognizer, as in the
    // "offline" route case. The empty offline language below shows that instruction mode overrides
    // them.
    enableOnDevice(true);
    networkReport = false;
    // Each value differs from what an instruction take uses, so a preference that leaked into the
    // snapshot would show: strength 5 against 3, "business" against "standard", "de-DE" against no
    // target.
    setPreferences([](VoicePreferences& p) {
        p.strength = 5;
        p.style = "business";
        p.translationTarget = "de-DE";
    });
    makeEngine();
    engine->setInstructionMode(true);
    ASSERT_EQ(startTake(), std::nullopt);
    EXPECT_EQ(engine->offlineLanguage().value(), std::nullopt);
    EXPECT_TRUE(engine->instructionRecording());
    ASSERT_TRUE(engine->snapshot());
    EXPECT_EQ(engine->snapshot()->strength, 3);
    EXPECT_EQ(engine->snapshot()->style, "standard");
    EXPECT_EQ(engine->snapshot()->translationTarget, "");
    EXPECT_EQ(engine->snapshot()->template_, "");
    EXPECT_EQ(engine->snapshot()->languages, (std::vector<std::string>{"en-US"}));
    engine->cancel();
}

// Blocked routes answer the reason's message and leave the engine idle.
TEST_F(DictationEngineStart, ABlockedOnDeviceRouteAnswersItsReason) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool quiet;
        std::string message;
        // How often the start may ask for speech permission: a quiet start must not ask, an
        // ordinary one asks once before it gives up.
        int speechRequests;
    };
    // Built by the product's own function, so the cases check which reason and which language were
    // chosen, whatever the wording.
    const std::string modelMessage =
        OfflineInput::blockMessage(OfflineBlockReason::model, std::string("en-US"));
    const std::string fallback = VoicePreferences::fallbackLanguages().front();
    const std::vector<Case> cases = {
        {"the model is not ready", [this] { enableOnDevice(false); }, false, modelMessage, 0},
        // Candidates leave out what the catalogue does not have, so the fallback language is
        // the one on-device input looks at, and the other code's ready flag counts for nothing.
        {"an unsupported language with its ready flag",
         [this] {
             // The argument is about the model being ready, not about the feature being on: with
             // false the start still takes the on-device route and is refused there for the model.
             enableOnDevice(false);
             defaults->set(OfflineInputSettings::readyKey("xx-XX"), true);
             setPreferences([](VoicePreferences& p) { p.languages = {"xx-XX"}; });
         },
         false, OfflineInput::blockMessage(OfflineBlockReason::model, fallback), 0},
        {"quiet, speech not permitted: not asked",
         [this] {
             enableOnDevice(true);
             speechAuthorized = false;
         },
         true, OfflineInput::blockMessage(OfflineBlockReason::permission, std::string("en-US")), 0},
        {"speech asked for and refused",
         [this] {
             enableOnDevice(true);
             speechAuthorized = false;
         },
         false, OfflineInput::blockMessage(OfflineBlockReason::permission, std::string("en-US")),
         1},
    };
    // Offline for all cases, since with a network the start would not reach the on-device checks.
    networkReport = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so permission, request count and languages are put back
        // before each one arranges its own. Without this the "xx-XX" preference would carry over
        // into the permission cases, which expect "en-US".
        speechAuthorized = true;
        speechRequests = 0;
        setPreferences([](VoicePreferences& p) { p.languages = {"en-US"}; });
        c.arrange();
        makeEngine();
        finishedBefore();
        EXPECT_EQ(startTake(DictationOwner::app, c.quiet), c.message);
        EXPECT_TRUE(engine->state().value().isIdle());
        EXPECT_FALSE(engine->isActive());
        EXPECT_EQ(speechRequests.load(), c.speechRequests);
        // The refusal has to come before the microphone is opened at all.
        EXPECT_EQ(microphone->fake->opens(), 0);
    }
}

// No on-device recognizer within 3 s: the language is checked again and the start refused.
TEST_F(DictationEngineStart, AnOnDeviceRecognizerNotMadeInTimeRefusesTheStart) {
    enableOnDevice(true);
    networkReport = false;
    // The factory blocks at this gate, so the recognizer cannot arrive before the test opens it,
    // however long the start has been waiting.
    Gate making;
    offlineRecognizer = [&](const std::string&) {
        making.wait();
        return fakeRecognizer("late");
    };
    makeEngine();
    auto starting =
        spawnMain(*queue, engine->start(DictationOwner::app, false, [] { return true; }));
    // The timeout has to be armed before time moves. Were the clock advanced first, the timer
    // would count its 3 s from the later time and the start would go on waiting.
    ASSERT_TRUE(queue->runUntil([&] { return clock->pendingTimers() == 1; }));
    // Makes sure the factory has been entered, so that there is a late recognizer to deal with
    // after the refusal.
    ASSERT_TRUE(until([&] { return making.hasWaiter(); }));
    clock->advance(std::chrono::seconds(3));
    ASSERT_TRUE(queue->runUntil([&] { return starting.isDone(); }));
    EXPECT_EQ(starting.result(), l10n::textFormat("offline.err.model", l10n::kKitTable,
                                                  {OfflineInput::languageName("en-US")}));
    EXPECT_TRUE(engine->state().value().isIdle());
    // The language is looked at again, off main.
    ASSERT_TRUE(until([&] { return readinessChecks.load() == 1; }));
    // The factory now returns to a start that has already answered. Its recognizer has no take to
    // serve and must be cancelled exactly once; the null check covers the time until the backend
    // exists.
    making.open();
    ASSERT_TRUE(until([&] { return fakeBackend(0) && fakeBackend(0)->cancels() == 1; }));
}

// A live recognizer made after 0.8 s is not used (a segment streamer takes the take) and is
// cancelled when it comes.
TEST_F(DictationEngineStart, ALiveRecognizerMadeTooLateIsCancelled) {
    Gate making;
    liveRecognizer = [&](const std::string&) {
        making.wait();
        return fakeRecognizer("late");
    };
    makeEngine();
    auto starting =
        spawnMain(*queue, engine->start(DictationOwner::app, false, [] { return true; }));
    ASSERT_TRUE(queue->runUntil([&] { return clock->pendingTimers() == 1; }));
    ASSERT_TRUE(until([&] { return making.hasWaiter(); }));
    // Exactly the limit, reached once the timer is armed and the factory is blocked, as in the
    // test above.
    clock->advance(std::chrono::milliseconds(800));
    ASSERT_TRUE(queue->runUntil([&] { return starting.isDone(); }));
    // Here lateness is no refusal: the service can still take the audio, so the start succeeds
    // without a device.
    EXPECT_EQ(starting.result(), std::nullopt);
    EXPECT_FALSE(engine->device());
    ASSERT_TRUE(engine->streamer());
    EXPECT_FALSE(engine->streamer()->live());
    // The take is still recording when the late recognizer comes. The one cancel therefore belongs
    // to its lateness and not to the engine's own cancel, which follows afterwards.
    making.open();
    ASSERT_TRUE(until([&] { return fakeBackend(0) && fakeBackend(0)->cancels() == 1; }));
    engine->cancel();
}

// Every way a start answers "recorder.unavailable"; the state stays as it was.
TEST_F(DictationEngineStart, EachUnavailableRefusal) {
    struct Case {
        const char* name;
        // Runs the start in its own way and answers what it answered.
        std::function<std::optional<std::string>()> start;
    };
    const auto wanted = [] { return true; };
    const std::vector<Case> cases = {
        {"another start in progress",
         [&]() -> std::optional<std::string> {
             // An undecided permission makes this start prompt, and holding the answer back keeps
             // it in progress while the second start is tried.
             microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
             microphone->holdAccess();
             auto first = spawnMain(*queue, engine->start(DictationOwner::app, false, wanted));
             queue->runUntilIdle();
             EXPECT_TRUE(until([&] { return microphone->isAsking(); }));
             EXPECT_TRUE(engine->isActive());
             auto second = runFlow(engine->start(DictationOwner::app, false, wanted));
             microphone->releaseAccess();
             EXPECT_TRUE(queue->runUntil([&] { return first.isDone(); }));
             // The refused second start must not disturb the first, which goes on to record once
             // access is given.
             EXPECT_EQ(first.result(), std::nullopt);
             engine->cancel();
             return second;
         }},
        {"a take recording",
         [&] {
             EXPECT_EQ(startTake(), std::nullopt);
             auto answer = startTake();
             EXPECT_TRUE(engine->state().value().isRecording());
             engine->cancel();
             return answer;
         }},
        {"a take processing",
         [&] {
             EXPECT_EQ(startTake(), std::nullopt);
             auto finishing = spawnFinish();
             // Lets the finishing flow reach processing before the next start is tried.
             queue->runUntilIdle();
             auto answer = startTake();
             EXPECT_TRUE(engine->state().value().isProcessing());
             engine->cancel();
             driveFlow(finishing);
             return answer;
         }},
        {"the start's flow cancelled",
         [&] {
             auto starting = spawnMain(*queue, engine->start(DictationOwner::app, false, wanted));
             // A cancelled flow still ends with an answer, so result() gives the message here.
             starting.cancel();
             EXPECT_TRUE(queue->runUntil([&] { return starting.isDone(); }));
             return starting.result();
         }},
        {"not wanted at once",
         [&] { return runFlow(engine->start(DictationOwner::app, false, [] { return false; })); }},
        {"not wanted after the permission",
         [&] {
             // The first ask raises the count to 1 and answers true; the second makes it 2 and
             // answers false, so the start is given up at its later check. The shared pointer lets
             // every copy of the function use one count.
             auto asked = std::make_shared<int>(0);
             return runFlow(
                 engine->start(DictationOwner::app, false, [asked] { return ++*asked == 1; }));
         }},
        {"not wanted any more once the recognizer is made",
         [&] {
             // The count stays 0, and the start wanted, until the factory sets it to 100. That
             // places the change of mind after the recognizer exists, so the engine has one to
             // cancel.
             auto asked = std::make_shared<int>(0);
             liveRecognizer = [this, asked](const std::string&) {
                 *asked = 100;  // wanted until here
                 return fakeRecognizer("made");
             };
             auto answer = runFlow(
                 engine->start(DictationOwner::app, false, [asked] { return *asked < 100; }));
             EXPECT_EQ(lastFakeBackend()->cancels(), 1);
             EXPECT_FALSE(engine->device());
             liveRecognizer = nullptr;
             return answer;
         }},
        {"on-demand mode ended while the start waited",
         [&] {
             EXPECT_TRUE(engine->beginOnDemand());
             Gate making;
             liveRecognizer = [&](const std::string&) {
                 making.wait();
                 return fakeRecognizer("made");
             };
             auto starting =
                 spawnMain(*queue, engine->start(DictationOwner::keyboard, false, wanted));
             EXPECT_TRUE(until([&] { return making.hasWaiter(); }));
             // On-demand mode ends while the factory is still blocked, so the start finds its mode
             // gone only when the recognizer arrives.
             engine->endOnDemand();
             making.open();
             EXPECT_TRUE(queue->runUntil([&] { return starting.isDone(); }));
             // The factory holds the local gate by reference, so it has to be removed before this
             // function returns and the next case starts.
             liveRecognizer = nullptr;
             return starting.result();
         }},
        {"ready mode left while the start waited",
         [&] {
             EXPECT_EQ(runFlow(engine->prepareReady([] { return true; })), ReadyOutcome::ready());
             Gate making;
             liveRecognizer = [&](const std::string&) {
                 making.wait();
                 return fakeRecognizer("made");
             };
             auto starting =
                 spawnMain(*queue, engine->start(DictationOwner::keyboard, true, wanted));
             EXPECT_TRUE(until([&] { return making.hasWaiter(); }));
             engine->detach();  // a keyboard start: ready mode ends at once
             EXPECT_FALSE(engine->readyActive().value());
             making.open();
             EXPECT_TRUE(queue->runUntil([&] { return starting.isDone(); }));
             liveRecognizer = nullptr;
             return starting.result();
         }},
        {"the ready capture lost before the start",
         [&] {
             EXPECT_EQ(runFlow(engine->prepareReady([] { return true; })), ReadyOutcome::ready());
             // The queue is run afterwards so that the engine has dealt with the loss before the
             // start asks for the capture.
             microphone->fake->loseInput();
             queue->runUntilIdle();
             auto answer = startTake();
             EXPECT_FALSE(engine->usingStreaming() && engine->state().value().isRecording());
             engine->releaseReady();
             return answer;
         }},
        {"the streaming recorder failed on the on-device route",
         [&] {
             enableOnDevice(true);
             networkReport = false;
             offlineRecognizer = [this](const std::string&) { return fakeRecognizer("x"); };
             // Replaces the engine made by the loop, so that this one is created with the
             // on-device settings already in place.
             makeEngine();
             // One failed open is enough here. On other routes the file recorder would try next
             // and succeed, but an on-device take has no such second attempt.
             microphone->failingOpens = 1;
             auto answer = startTake();
             EXPECT_EQ(engine->offlineLanguage().value(), std::nullopt);
             // The settings and the network report outlive this engine, so they are put back for
             // the cases that follow.
             OfflineInputSettings(defaults).setEnabled(false);
             networkReport = true;
             return answer;
         }},
        {"the file recorder failed too",
         [&] {
             microphone->failingOpens = 100;  // the streaming recorder, then the file recorder
             auto answer = startTake();
             microphone->failingOpens = 0;
             return answer;
         }},
        {"the account closed",
         [&] {
             // Kept last, because nothing here opens the account again.
             account->close();
             return startTake();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        // The first case leaves the permission undecided, so each round begins with it granted.
        microphone->fake->setAuthorization(MicrophoneAuthorization::authorized);
        EXPECT_EQ(c.start(), kit("recorder.unavailable"));
        EXPECT_FALSE(engine->state().value().isRecording());
        EXPECT_FALSE(engine->isActive());
        // Lets work left over from this case run out before the next engine is made.
        queue->runUntilIdle();
    }
}

// A refused microphone ends the start with its message; the state goes idle unless ready
// mode was on. A keyboard or quiet start never prompts.
TEST_F(DictationEngineStart, AMicrophoneRefusal) {
    makeEngine();
    finishedBefore();
    microphone->fake->setAuthorization(MicrophoneAuthorization::denied);
    EXPECT_EQ(startTake(), kit("recorder.permission"));
    EXPECT_TRUE(engine->state().value().isIdle());

    // An ordinary app start would prompt in this state. The keyboard start and the quiet one are
    // refused instead, and the count of 0 covers both.
    microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    EXPECT_EQ(startTake(DictationOwner::keyboard), kit("recorder.permission"));
    EXPECT_EQ(startTake(DictationOwner::app, true), kit("recorder.permission"));
    EXPECT_EQ(microphone->fake->accessRequests(), 0);

    microphone->fake->setAuthorization(MicrophoneAuthorization::authorized);
    // Ready mode needs the microphone, so access is granted for this step and withdrawn again
    // before the start. The refusal then leaves the finished state in place, where the same
    // refusal without ready mode went to idle.
    ASSERT_EQ(runFlow(engine->prepareReady([] { return true; })), ReadyOutcome::ready());
    finishedBefore();
    microphone->fake->setAuthorization(MicrophoneAuthorization::denied);
    EXPECT_EQ(startTake(), kit("recorder.permission"));
    EXPECT_TRUE(engine->state().value().finishedCase());
    engine->releaseReady();
}

}  // namespace
}  // namespace dovra::test
