// Takes recorded through the fake microphone and sent to the stand-in on each service path:
// real speech that must come back as its words, and synthetic takes for the edges.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Localization.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

class DictationEngineSpeech : public DictationEngineFixture {
protected:
    bool standinHearsTakes() const override { return true; }

    // The one dictation entry a delivered take leaves, with its words as heard (compared without
    // case and punctuation).
    void expectDelivered(const std::optional<std::string>& text, const std::string& heard) {
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(endsWithWords(*text, "go forward ten meters")) << *text;
        EXPECT_EQ(engine->state().value(), DictationState::finished(*text));
        EXPECT_EQ(engine->progress().value(), 1.0);
        const std::vector<HistoryEntry> entries = history();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, *text);
        EXPECT_EQ(entries[0].source, "dictation");
        EXPECT_EQ(dovra::test::spoken(entries[0].heardText.value_or("")), heard);
        EXPECT_TRUE(pendingFiles().empty());
        EXPECT_FALSE(engine->retryAvailable().value());
        EXPECT_TRUE(engine->deviceAttempts().empty());
    }
};

// Only the history entry comes before the text is handed on: a voice evidence write that
// takes its time holds neither the text nor the time saved, which follow.
TEST_F(DictationEngineSpeech, TheTextIsHandedOnBeforeTheVoiceEvidenceIsWritten) {
    makeEngine();
    auto writing = std::make_shared<Gate>();
    evidence->hold = writing;
    ASSERT_EQ(startTake(), std::nullopt);
    play(Take().silence(0.5).speech().silence(0.5));
    const auto text = finishTake();
    expectDelivered(text, "go forward ten meters");
    EXPECT_TRUE(until([&] { return writing->hasWaiter(); }));
    EXPECT_TRUE(evidence->keptNow().empty());
    EXPECT_FALSE(engine->deliveryWritesDone());
    writing->open();
    ASSERT_TRUE(until([&] { return engine->deliveryWritesDone(); }));
    ASSERT_EQ(evidence->keptNow().size(), 1u);
    EXPECT_EQ(evidence->keptNow()[0].id, history()[0].id);
    EXPECT_EQ(timeSaved->records().size(), 1u);
    EXPECT_TRUE(until([&] { return timeSaved->syncs.load() == 1; }));
    evidence->hold = nullptr;
}

TEST_F(DictationEngineSpeech, AWholeUploadUnderTheStreamersRequestIsHeard) {
    makeEngine();
    std::vector<double> progress;
    engine->setOnProgress([&](double value) { progress.push_back(value); });
    ASSERT_EQ(startTake(), std::nullopt);
    ASSERT_TRUE(engine->streamer());
    const std::string streamerID = engine->streamer()->requestID();
    play(Take().silence(0.5).speech().silence(0.5));
    // The voice lies only in the private folder, readable by this user alone.
    const std::set<std::string> recording = ScratchFolder::names(temp->path());
    ASSERT_EQ(recording.size(), 1u);
    EXPECT_TRUE(recording.begin()->starts_with("dovra-"));
    EXPECT_TRUE(recording.begin()->ends_with(".m4a"));
    EXPECT_EQ(ScratchFolder::mode(temp->path() / *recording.begin()), 0600u);
    EXPECT_EQ(ScratchFolder::mode(temp->path()), 0700u);
    const auto text = finishTake();
    expectDelivered(text, "go forward ten meters");
    EXPECT_TRUE(ScratchFolder::names(temp->path()).empty());
    EXPECT_EQ(paths(), (std::vector<std::string>{kFinishPath}));
    const json record = finishRecord(streamerID);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["segments"], 0);
    // What delivery writes once the text is out: the evidence under the entry's id, the time
    // saved under the job's.
    ASSERT_TRUE(until([&] { return engine->deliveryWritesDone(); }));
    const auto kept = evidence->keptNow();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, history()[0].id);
    EXPECT_GT(kept[0].ms, 3000);
    ASSERT_EQ(timeSaved->records().size(), 1u);
    EXPECT_EQ(timeSaved->records()[0].id, streamerID);
    EXPECT_EQ(dovra::test::spoken(timeSaved->records()[0].text), "go forward ten meters");
    EXPECT_EQ(timeSaved->records()[0].kind, "dictation");
    EXPECT_TRUE(until([&] { return timeSaved->syncs.load() == 1; }));
    // The progress the host heard: from the upload's start, rising, to done.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.05);
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(DictationEngineSpeech, SegmentsGoAheadWhileSpeakingAndTheRestFollows) {
    setPreferences([](VoicePreferences& p) { p.realtimeInput = true; });
    makeEngine();
    ASSERT_EQ(startTake(), std::nullopt);
    ASSERT_TRUE(engine->streamer());
    EXPECT_TRUE(engine->streamer()->live());
    const std::string streamerID = engine->streamer()->requestID();
    play(Take().silence(2.0).speech().silence(1.0).speech().silence(0.6));
    waitForSegments(1);
    // The segment's answer showed its live text while the user was still speaking.
    EXPECT_TRUE(until([&] { return !engine->liveText().value().empty(); }));
    EXPECT_TRUE(engine->liveIsRaw().value());
    const auto text = finishTake();
    expectDelivered(text, "go forward ten meters go forward ten meters");
    const json record = finishRecord(streamerID);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["segments"], 1);
    EXPECT_EQ(record["restQuiet"], false);
    EXPECT_EQ(standin().requests(kSegmentPath).size(), 1u);
}

TEST_F(DictationEngineSpeech, TheDeviceTextIsPolishedInsteadOfUploadingTheAudio) {
    liveRecognizer = [this](const std::string&) { return speechRecognizer(); };
    makeEngine();
    ASSERT_EQ(startTake(), std::nullopt);
    ASSERT_TRUE(engine->device());
    EXPECT_FALSE(engine->streamer());
    play(Take().silence(0.5).speech().silence(1.0));
    waitUntilHeard("meters");
    const auto text = finishTake();
    expectDelivered(text, "go forward ten meters");
    EXPECT_EQ(paths(), (std::vector<std::string>{kPolishPath}));
}

// One character is no text: the audio goes instead, and the service hears the words.
TEST_F(DictationEngineSpeech, AOneCharacterDeviceTextUploadsTheAudio) {
    liveRecognizer = [this](const std::string&) { return fakeRecognizer("a"); };
    makeEngine();
    ASSERT_EQ(startTake(), std::nullopt);
    ASSERT_TRUE(engine->device());
    play(Take().silence(0.5).speech().silence(0.5));
    const auto text = finishTake();
    expectDelivered(text, "go forward ten meters");
    EXPECT_EQ(paths(), (std::vector<std::string>{kFinishPath}));
}

// A polish the service refuses for good falls back to the audio under the job's request id;
// the device text is dropped.
TEST_F(DictationEngineSpeech, APolishRefusedForGoodUploadsTheAudio) {
    standin().script(
        {{"path", kPolishPath}, {"status", 413}, {"json", {{"error", "transcript_too_large"}}}});
    liveRecognizer = [this](const std::string&) { return fakeRecognizer("go forward ten meters"); };
    makeEngine();
    ASSERT_EQ(startTake(), std::nullopt);
    play(Take().silence(0.5).speech().silence(0.5));
    const auto text = finishTake();
    expectDelivered(text, "go forward ten meters");
    EXPECT_EQ(paths(), (std::vector<std::string>{kPolishPath, kFinishPath}));
    const auto polish = standin().requests(kPolishPath).at(0);
    const auto finish = standin().requests(kFinishPath).at(0);
    EXPECT_NE(polish.header("x-dovra-polish-request"), requestIDOf(finish));
}

// --- synthetic takes --------------------------------------------------------------------------

TEST_F(DictationEngineSpeech, ATakeTooShortOrSilentEndsWithoutAJob) {
    struct Case {
        const char* name;
        Take take;
        DictationState state;
    };
    const std::vector<Case> cases = {
        {"one tap buffer, a quarter second", Take().tone(12), DictationState::idle()},
        {"two seconds of silence", Take().silence(2.0),
         DictationState::failed(VoiceFailure(
             NextAction::newRecording, l10n::text("recorder.silent", l10n::kKitTable), "silent"))},
    };
    makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dictate(c.take), std::nullopt);
        EXPECT_EQ(engine->state().value(), c.state);
        EXPECT_TRUE(pendingFiles().empty());
        EXPECT_FALSE(engine->retryAvailable().value());
    }
    EXPECT_TRUE(paths().empty());
}

// A part cut at a pause, then a rest whose loud frames (each 0.02 s, at or above the
// threshold) last 0.24 s or 0.26 s: the rest counts as quiet only under 0.25 s.
TEST_F(DictationEngineSpeech, TheRestIsQuietBelowAQuarterSecondOfLoudFrames) {
    struct Case {
        std::size_t loudFrames;
        bool quiet;
    };
    for (const Case& c : {Case{12, true}, Case{13, false}}) {
        SCOPED_TRACE(c.loudFrames);
        standin().setStateDocument(
            "voice",
            {{"nextTexts", {{{"segments", {{"0", "go forward"}}}, {"text", "ten meters"}}}}});
        makeEngine();
        ASSERT_EQ(startTake(), std::nullopt);
        const std::string streamerID = engine->streamer()->requestID();
        play(Take().toneSeconds(5.0).silence(1.0).tone(c.loudFrames).silence(0.5));
        waitForSegments(1);
        const auto text = finishTake();
        const json record = finishRecord(streamerID);
        ASSERT_TRUE(record.is_object());
        EXPECT_EQ(record["segments"], 1);
        EXPECT_EQ(record["restQuiet"], c.quiet);
        ASSERT_TRUE(text.has_value());
        EXPECT_TRUE(endsWithWords(*text, c.quiet ? "go forward" : "go forward ten meters"));
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
    }
}

// Past 600 s memory no longer holds the whole take, so its rest cannot be cut from it: the
// whole take is uploaded, under the streamer's request id only when it ran live.
TEST_F(DictationEngineSpeech, ATakeOverSixHundredSecondsIsUploadedWhole) {
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "not live");
        setPreferences([live](VoicePreferences& p) { p.realtimeInput = live; });
        standin().setStateDocument("voice",
                                   {{"nextTexts",
                                     {{{"segments", {{"0", "go forward"}}}, {"text", "ten meters"}},
                                      {{"text", "go forward ten meters"}}}}});
        makeEngine();
        ASSERT_EQ(startTake(), std::nullopt);
        const std::string streamerID = engine->streamer()->requestID();
        play(Take().toneSeconds(5.0).silence(1.0).toneSeconds(1.0).silence(693.0));
        waitForSegments(1);
        const auto text = finishTake();
        ASSERT_TRUE(text.has_value());
        const auto finishes = standin().requests(kFinishPath);
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(requestIDOf(finishes[0]) == streamerID, live);
        const json record = finishRecord(requestIDOf(finishes[0]));
        EXPECT_EQ(record["segments"], 0);
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
    }
}

}  // namespace
}  // namespace dovra::test
