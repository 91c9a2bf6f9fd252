// The guided reading against the stand-in's script and profile routes, with the fake microphone
// playing a LibriVox clip.

#include "ReadingModelFixture.hpp"

#include "auth/AccountLifetime.hpp"
#include "desktop/LockSleepWatcher.hpp"
#include "personalization/PersonalizationError.hpp"
#include "platform/APIError.hpp"
#include "service/DovraConfig.hpp"
#include "stores/VoicePreferences.hpp"
#include "ui/UserMessage.hpp"

namespace dovra::test {
namespace {

using ::testing::IsEmpty;

using ReadingModelTest = ReadingModelFixture;

// Builds the expected text by sending the same error through userMessage, so the comparison holds
// whatever wording or language the message has.
std::string tooShort() {
    return userMessage(
        std::make_exception_ptr(PersonalizationError(PersonalizationError::Kind::tooShort)));
}

// Calls only static functions of the model, so it runs without the fixture and is not skipped when
// the clips are absent.
TEST(ReadingModelRules, LanguagesAndUploadLengths) {
    struct Language {
        std::vector<std::string> voice;
        std::vector<std::string> system;
        std::string reading;
        std::string script;
    };
    // The voice languages win whenever that list has an entry, even an odd one: "-x-" is passed
    // through and {""} stays empty. The system's list counts only when the voice list is empty,
    // where zh-Hant-HK becomes zh-TW, and with both empty the reading is en-US.
    const std::vector<Language> languages = {
        {{"pt-BR", "en-US"}, {"de-DE"}, "pt-BR", "pt"},
        {{"zh-TW"}, {}, "zh-TW", "zh"},
        {{}, {"zh-Hant-HK"}, "zh-TW", "zh"},
        {{}, {}, "en-US", "en"},
        {{"-x-"}, {}, "-x-", "x"},
        {{""}, {}, "", "en"},
    };
    for (const Language& row : languages) {
        SCOPED_TRACE(row.reading);
        EXPECT_EQ(ReadingModel::readingLanguage(row.voice, row.system), row.reading);
        // Takes the row's expected reading, not the result of the call above, so a fault in one
        // function does not show up as a failure of the other. An empty reading still asks for the
        // "en" script.
        EXPECT_EQ(ReadingModel::scriptLanguage(row.reading), row.script);
    }
    // Zero and below fall back to 60 and anything above 300 is cut to 300. The pairs 1 and 300 pin
    // both ends of the range that passes unchanged.
    const std::vector<std::pair<int, int>> seconds = {
        {-5, 60}, {0, 60}, {1, 1}, {45, 45}, {300, 300}, {301, 300}, {100000, 300}};
    for (const auto& [given, used] : seconds) {
        EXPECT_EQ(ReadingModel::uploadSeconds(given), used) << given;
    }
}

TEST_F(ReadingModelTest, AReadingIsUploadedInTheScriptsLanguageAndTheTakeFileIsGone) {
    struct Row {
        std::vector<std::string> voice;  // none: the system's languages decide
        std::string script;
        std::string upload;
    };
    // Must be set before the system's languages are read below, because the last row's expected
    // script and upload language are computed from them.
    ScopedEnv language("LANGUAGE", "de_DE");
    const std::string system = DovraConfig::recognizerLocale(systemPreferredLanguages());
    const std::vector<Row> rows = {
        {{"pt-BR"}, "pt", "pt-BR"},
        {{"zh-TW", "en-US"}, "zh", "zh-TW"},
        {{}, ReadingModel::scriptLanguage(system), system},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.upload);
        // The preference and the script are in place before the model is made, so the whole
        // reading runs under this row's languages.
        setPreferences([&](VoicePreferences& p) { p.languages = row.voice; });
        scriptFor(row.script, 60);
        model = makeModel();
        readAloud(4.0);
        EXPECT_EQ(model->message(), std::nullopt);
        EXPECT_TRUE(model->done());
        EXPECT_EQ(scriptLanguageAsked(i), row.script);
        ASSERT_EQ(uploads().size(), i + 1);
        EXPECT_EQ(languageOf(uploads()[i]), row.upload);
        // The decoder hands over the encoder's last frame whole.
        EXPECT_NEAR(secondsOf(uploads()[i]), 4.0, 0.07);
        EXPECT_TRUE(account->personalization()->analysis().has_value());
        // A finished reading leaves nothing behind: the lease is free for the next row's take, and
        // no file with the take prefix remains in the temporary folder.
        EXPECT_FALSE(lease.isTaken());
        EXPECT_FALSE(model->captureID());
        EXPECT_THAT(takeFiles(), IsEmpty());
    }
}

TEST_F(ReadingModelTest, TheUploadTakesTheScriptsSecondsWithinItsBounds) {
    struct Row {
        int maxSeconds;
        double take;
        double uploaded;
    };
    // 0 reads as 60 (the whole take here); 100000 as 300.
    const std::vector<Row> rows = {{0, 5.0, 5.0}, {45, 46.0, 45.0}, {100000, 5.0, 5.0}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].maxSeconds);
        scriptFor("en", rows[i].maxSeconds);
        model = makeModel();
        readAloud(rows[i].take);
        // The model reports the script's number as it came, so 0 stays 0 and 100000 stays 100000.
        // The bounds show only in the length of the upload.
        EXPECT_EQ(model->maxSeconds(), rows[i].maxSeconds);
        EXPECT_TRUE(model->done()) << model->message().value_or("");
        ASSERT_EQ(uploads().size(), i + 1);
        // In the 45 row 460 buffers are played and 45 seconds arrive. The tolerance is smaller
        // than one buffer of 0.1 seconds, so a cut that is off by a single buffer fails.
        EXPECT_NEAR(secondsOf(uploads()[i]), rows[i].uploaded, 0.07);
    }
}

// The limit is exact because takes grow by whole tenths: 29 buffers are refused and 30 are
// accepted.
TEST_F(ReadingModelTest, ATakeOfTwoPointNineSecondsIsTooShortAndThreeIsAccepted) {
    scriptFor("en", 60);
    readAloud(2.9);
    EXPECT_EQ(model->message(), tooShort());
    EXPECT_FALSE(model->done());
    EXPECT_THAT(uploads(), IsEmpty());
    EXPECT_FALSE(lease.isTaken());

    // No second load: the refused take leaves the script and the model ready for another try.
    startTake();
    speak(3.0);
    finishTake();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(model->done());
    EXPECT_EQ(model->message(), std::nullopt);
    // One upload over both takes, which also shows that the short one was not sent late.
    ASSERT_EQ(uploads().size(), 1u);
    EXPECT_NEAR(secondsOf(uploads()[0]), 3.0, 0.07);
}

TEST_F(ReadingModelTest, ScriptsWithoutStepsAndFailedScripts) {
    // The explicit empty list replaces the default argument, which would otherwise supply one
    // step.
    scriptFor("en", 75, {});
    load();
    EXPECT_THAT(model->steps(), IsEmpty());
    EXPECT_EQ(model->message(), veltan("personal.no_script"));

    scriptFor("en", 75, {"Read this.", "  ", "And this."});
    load();
    // The step of blanks is dropped, so three given steps leave two and "And this." moves to index
    // 1. The assert guards the indexing that follows.
    ASSERT_EQ(model->steps().size(), 2u);
    EXPECT_EQ(model->steps()[1].text, "And this.");
    EXPECT_EQ(model->maxSeconds(), 75);

    // A failure keeps the script it had.
    standin().script(
        {{"path", kScriptPath}, {"status", 503}, {"json", {{"error", "personalize_unavailable"}}}});
    load();
    EXPECT_EQ(model->message(),
              userMessage(std::make_exception_ptr(APIError(503, "personalize_unavailable"))));
    EXPECT_EQ(model->steps().size(), 2u);
    EXPECT_EQ(model->maxSeconds(), 75);
}

TEST_F(ReadingModelTest, ATakeThatCannotStartSaysWhyAndGivesTheLeaseBack) {
    scriptFor("en", 60);
    load();

    // The lease held elsewhere.
    const Uuid other = Uuid::random();
    ASSERT_TRUE(lease.acquire(other));
    runFlow(model->record());
    EXPECT_EQ(model->message(), veltan("mac.input.busy"));
    EXPECT_FALSE(model->isRecording());
    // A start that failed to get the lease must not release it for the capture that holds it.
    EXPECT_TRUE(lease.isHeld(other));
    // Freed here so that the next case gets past the lease and reaches the permission check.
    lease.release(other);

    // The microphone refused.
    microphone->fake->setAuthorization(MicrophoneAuthorization::denied);
    runFlow(model->record());
    EXPECT_EQ(model->message(), veltan("rec.mic_denied"));
    EXPECT_FALSE(lease.isTaken());
    EXPECT_FALSE(model->captureID());

    // The recorder does not start.
    microphone->fake->setAuthorization(MicrophoneAuthorization::authorized);
    // Permission is granted again and only the device is missing, which gives a different message
    // from the refusal above.
    microphone->fake->setAvailable(false);
    runFlow(model->record());
    EXPECT_EQ(model->message(), veltan("rec.mic_failed"));
    EXPECT_FALSE(model->isRecording());
    EXPECT_FALSE(lease.isTaken());
    microphone->fake->setAvailable(true);

    // And then one that starts clears the message.
    startTake();
    EXPECT_EQ(model->message(), std::nullopt);
}

TEST_F(ReadingModelTest, RecordWhilePermissionPendsDoesNothing) {
    microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    // Keeps the permission request open, so the second record call meets a first one that is still
    // waiting.
    microphone->holdAccess();
    auto first = spawnMain(*queue, model->record());
    auto second = spawnMain(*queue, model->record());
    // The second flow ends while the first is still asking, so it returned early and did not queue
    // up behind it.
    ASSERT_TRUE(until([&] { return microphone->isAsking() && second.isDone(); }));
    EXPECT_FALSE(first.isDone());
    microphone->releaseAccess();
    ASSERT_TRUE(until([&] { return first.isDone(); }));
    EXPECT_TRUE(model->isRecording());
    EXPECT_EQ(microphone->fake->starts(), 1);
    EXPECT_EQ(microphone->fake->accessRequests(), 1);
}

TEST_F(ReadingModelTest, DiscardWhilePermissionIsAsked) {
    for (const bool grant : {true, false}) {
        SCOPED_TRACE(grant);
        model = makeModel();
        microphone->fake->setAuthorization(MicrophoneAuthorization::notDetermined, grant);
        microphone->holdAccess();
        auto starting = spawnMain(*queue, model->record());
        ASSERT_TRUE(until([&] { return microphone->isAsking(); }));
        // The lease is taken before the permission is answered, so a discard at this point has
        // something to give back.
        EXPECT_TRUE(lease.isTaken());
        model->discard();
        // Freed at once, without waiting for the answer that is still held.
        EXPECT_FALSE(lease.isTaken());
        microphone->releaseAccess();
        ASSERT_TRUE(until([&] { return starting.isDone(); }));
        EXPECT_FALSE(model->isRecording());
        // Even a granted answer must not start the recorder once the reading was discarded.
        EXPECT_EQ(microphone->fake->starts(), 0);
        EXPECT_FALSE(lease.isTaken());
        // A refusal is the user's own answer and still shows.
        EXPECT_EQ(model->message(),
                  grant ? std::nullopt : std::optional<std::string>(veltan("rec.mic_denied")));
    }
}

TEST_F(ReadingModelTest, FinishTwiceUploadsOnce) {
    scriptFor("en", 60);
    load();
    startTake();
    speak(3.5);
    finishTake();
    EXPECT_TRUE(model->hasFinishTask());
    // Comes while the first finish still has its task, and must not begin another upload.
    finishTake();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(model->done());
    EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ReadingModelTest, ADiscardInTheTurnOfFinishFreesTheLease) {
    scriptFor("en", 60);
    load();
    startTake();
    speak(3.5);
    finishTake();
    // The queue is not run between finish and discard, so the discard lands before the test has
    // let the finish's flow go on.
    model->discard();
    EXPECT_TRUE(lease.isTaken()) << "the finish's flow gives it back";
    ASSERT_TRUE(drive([&] { return !lease.isTaken(); }));
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->isRecording());
    EXPECT_FALSE(model->captureID());
    EXPECT_EQ(model->message(), std::nullopt);
    // Drains what is still queued, so that an upload or a file left by a late step would show in
    // the checks below.
    queue->runUntilIdle();
    EXPECT_THAT(uploads(), IsEmpty());
    EXPECT_THAT(takeFiles(), IsEmpty());
}

TEST_F(ReadingModelTest, TheReferenceIsKeptOnlyWithEvidenceOnAtTheStart) {
    scriptFor("en", 60);
    // Off at the start, switched on during the upload: no reference.
    standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
    load();
    startTake();
    speak(3.5);
    finishTake();
    // Waiting for the held upload places the switch after the start of the take and before the
    // answer.
    ASSERT_TRUE(uploadHeld());
    evidenceOn();
    standin().release(kProfilePath);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(model->done());
    // The evidence still asks for a reading, so this upload's reference was not taken although the
    // reading itself succeeded.
    EXPECT_TRUE(account->evidence()->status().needsReading);

    // On at the start: the reference is kept.
    model = makeModel();
    readAloud(3.5);
    EXPECT_TRUE(model->done());
    EXPECT_FALSE(account->evidence()->status().needsReading);
}

TEST_F(ReadingModelTest, AResetOfTheEvidenceDuringTheUploadKeepsTheStaleReferenceOut) {
    scriptFor("en", 60);
    // On from the start, so only the reset during the upload can keep the reference out. Checking
    // just whether evidence is enabled at both ends would let it in.
    evidenceOn();
    standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
    load();
    startTake();
    speak(3.5);
    finishTake();
    ASSERT_TRUE(uploadHeld());
    // Off and on again: consented, but the epoch moved on.
    account->evidence()->setEnabled(false);
    account->evidence()->setEnabled(true);
    standin().release(kProfilePath);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(model->done());
    EXPECT_TRUE(account->evidence()->status().needsReading);
}

TEST_F(ReadingModelTest, LockSleepAndOwnCloseDuringAHeldUploadDropTheReading) {
    enum class Cause { lock, sleep, close };
    // The passes share one account, so the close has to come last: the earlier causes need it open
    // for their own readings.
    for (const Cause cause : {Cause::lock, Cause::sleep, Cause::close}) {
        SCOPED_TRACE(static_cast<int>(cause));
        scriptFor("en", 60);
        model = makeModel();
        standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
        load();
        startTake();
        speak(3.5);
        finishTake();
        ASSERT_TRUE(uploadHeld());
        ASSERT_TRUE(model->busy());
        switch (cause) {
            case Cause::lock:
                notices.post(kScreenLockedNotification, nullptr);
                break;
            case Cause::sleep:
                notices.post(kWillSleepNotification, nullptr);
                break;
            case Cause::close:
                account->close();
                break;
        }
        queue->runUntilIdle();
        EXPECT_FALSE(model->busy());
        EXPECT_FALSE(lease.isTaken());
        EXPECT_THAT(takeFiles(), IsEmpty());
        standin().release(kProfilePath);
        // Waits on the kept flow handles, because the model is already idle here and its busy
        // state cannot tell when the old flow ends.
        ASSERT_TRUE(finishesEnded());
        // The answer released above arrives too late and must neither complete the reading nor
        // leave a message.
        EXPECT_FALSE(model->done());
        EXPECT_EQ(model->message(), std::nullopt);
        EXPECT_FALSE(model->busy());
    }
}

TEST_F(ReadingModelTest, AnotherAccountsCloseIsIgnored) {
    scriptFor("en", 60);
    standin().script({{"path", kProfilePath}, {"hold", true}, {"then", "serve"}});
    load();
    startTake();
    speak(3.5);
    finishTake();
    ASSERT_TRUE(uploadHeld());

    ScratchFolder elsewhere;
    auto api = std::make_shared<DovraAPI>(
        baseUrl(), std::make_shared<URLSessionTransport>(DovraConfig::userAgent()),
        [](bool, std::stop_token) { return std::string("token"); });
    // A second account with its own user and folder, so its close differs from that of the model's
    // account only in whose it is.
    auto other = std::make_shared<DovraAccount>(SignedInUser{"user-b", "b@example.com"},
                                                std::move(api), box, elsewhere / "app", defaults,
                                                std::vector<std::string>{}, clock);
    other->close();
    // Gives a reaction to the close the chance to run before the model is checked.
    queue->runUntilIdle();
    EXPECT_TRUE(model->busy());

    standin().release(kProfilePath);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(model->done());
}

TEST_F(ReadingModelTest, LettingGoOfTheModelDuringATakeGivesTheLeaseBack) {
    scriptFor("en", 60);
    load();
    startTake();
    speak(1.0);
    // Drops the test's reference in mid-take with neither finish nor discard called. Teardown
    // copes with the empty pointer, since it checks the model before discarding.
    model.reset();
    queue->runUntilIdle();
    EXPECT_FALSE(lease.isTaken());
}

}  // namespace
}  // namespace dovra::test
