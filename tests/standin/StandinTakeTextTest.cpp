// A take sent in parts reads as one text: the on-device recogniser hears it across the cuts,
// and texts heard apart are joined without the capitals and closing marks each part's own
// start and end gave them.

#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/AACEncoder.hpp"
#include "dictation/SpeechCuts.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/URLSessionTransport.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraConfig.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandinTest.hpp"

namespace dovra {
namespace {

class StandinTakeTextTest : public test::StandinTest {
protected:
    // The answers are awaited within the client's limits; the model, which takes many seconds to
    // load on a busy machine, is loaded before the test instead of inside its first answer.
    test::StandinProcessOptions standinOptions() const override {
        test::StandinProcessOptions options = test::StandinTest::standinOptions();
        options.extraArguments.push_back("--warm-recognizer");
        return options;
    }

    void SetUp() override {
        test::StandinTest::SetUp();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        api_ = std::make_shared<DovraAPI>(
            baseUrl(), transport_, [](bool, std::stop_token) { return std::string("token"); });
        calls_ = std::make_unique<DovraVoiceCalls>(api_);
        options_.strength = 3;
        options_.style = "standard";
        options_.languages = {"en-US"};
    }

    std::string nextId() { return "v1.take." + std::to_string(++requests_); }

    // Uploads every part but the last as a segment (all at once, as the client does) and the
    // last with the finish; answers what the service heard.
    VoiceTextResult sendInParts(const std::string& id, const std::vector<Bytes>& parts) {
        std::vector<std::future<std::optional<LiveDraft>>> uploads;
        for (std::size_t seq = 0; seq + 1 < parts.size(); ++seq) {
            uploads.push_back(std::async(std::launch::async, [this, &parts, &id, seq] {
                return calls_->uploadSegment(parts[seq], options_, id,
                                             static_cast<std::int64_t>(seq), false, {});
            }));
        }
        for (auto& upload : uploads) upload.get();
        return calls_->finish(parts.back(), options_, id,
                              static_cast<std::int64_t>(parts.size() - 1), false, ProgressHandler(),
                              {});
    }

    std::shared_ptr<URLSessionTransport> transport_ =
        std::make_shared<URLSessionTransport>(DovraConfig::userAgent());
    std::shared_ptr<DovraAPI> api_;
    std::unique_ptr<DovraVoiceCalls> calls_;
    VoiceOptions options_;
    int requests_ = 0;
};

TEST_F(StandinTakeTextTest, PartsJoinAsOneText) {
    struct Case {
        std::vector<std::string> parts;  // what each part says; the last is the finish's rest
        std::string heard;
    } const cases[] = {
        // A cut mid-sentence: the next part's capital and the comma before it go.
        {{"Deal the cards,", "Seven of hearts,", ""}, "Deal the cards seven of hearts."},
        {{"Go forward.", "ten meters"}, "Go forward ten meters"},
        {{"and Mr John Dashwood had then", "Leisure to consider."},
         "and Mr John Dashwood had then leisure to consider."},
        // A sentence's end stays one, and so do marks of other kinds.
        {{"Please send the numbers.", "Copy the team."}, "Please send the numbers. Copy the team."},
        {{"Is it ready?", "Yes, it is!"}, "Is it ready? Yes, it is!"},
        {{"Lunch, drinks etc.", "and then home"}, "Lunch, drinks etc. and then home"},
        {{"The list:", "Milk and bread;"}, "The list: milk and bread."},
        // Capitals a part's start did not give keep theirs.
        {{"Well,", "I think so."}, "Well, I think so."},
        {{"The launch by", "NASA went well."}, "The launch by NASA went well."},
        {{"Ask Grete about it, then", "Grete decides."}, "Ask Grete about it, then Grete decides."},
        // Blank parts leave no trace.
        {{"  ", "One,", "\n", "two"}, "One two"},
    };
    for (const Case& c : cases) {
        const std::string id = nextId();
        SCOPED_TRACE(id);
        nlohmann::json segments = nlohmann::json::object();
        std::vector<Bytes> audio;
        for (std::size_t seq = 0; seq < c.parts.size(); ++seq) {
            if (seq + 1 < c.parts.size()) segments[std::to_string(seq)] = c.parts[seq];
            audio.push_back(bytesOf("part " + std::to_string(seq)));
        }
        standin().setStateDocument(
            "voice", {{"byRequest", {{id, {{"segments", segments}, {"text", c.parts.back()}}}}}});
        EXPECT_EQ(sendInParts(id, audio).heard, c.heard);
    }
}

// The live text joins the parts so far the same way; a take still going may end in a comma.
TEST_F(StandinTakeTextTest, LiveTextJoinsThePartsSoFar) {
    const std::string id = nextId();
    standin().setStateDocument(
        "voice",
        {{"byRequest", {{id, {{"segments", {{"0", "Deal the cards,"}, {"1", "Seven,"}}}}}}}});
    EXPECT_EQ(calls_->uploadSegment(bytesOf("a"), options_, id, 0, true, {}),
              (LiveDraft{1, "Deal the cards,", true}));
    EXPECT_EQ(calls_->uploadSegment(bytesOf("b"), options_, id, 1, true, {}),
              (LiveDraft{2, "Deal the cards seven,", true}));
}

// Sample offsets at which a clip pauses between words: the middle of every quiet stretch of at
// least 0.2 s after the first word and before the last, or of the longest one when none is
// that long. Quiet is the level the client's cutting uses.
std::vector<std::size_t> pausesIn(const std::vector<std::int16_t>& samples) {
    constexpr int kRate = 16000;
    const std::vector<double> levels = SpeechCuts::frameLevels(samples, kRate);
    const std::optional<double> limit = SpeechCuts::threshold(levels);
    if (!limit) return {};
    const auto frameSamples = static_cast<std::size_t>(SpeechCuts::frameSeconds * kRate);
    struct Quiet {
        std::size_t start, frames;
    };
    std::vector<Quiet> quiet;
    std::size_t firstLoud = levels.size(), lastLoud = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (levels[i] < *limit) continue;
        firstLoud = std::min(firstLoud, i);
        lastLoud = i;
    }
    for (std::size_t i = firstLoud; i < lastLoud; ++i) {
        if (levels[i] >= *limit) continue;
        std::size_t end = i;
        while (end < lastLoud && levels[end] < *limit) ++end;
        quiet.push_back({i, end - i});
        i = end;
    }
    if (quiet.empty()) return {};
    constexpr std::size_t kPauseFrames = 10;  // 0.2 s
    std::vector<std::size_t> cuts;
    for (const Quiet& q : quiet) {
        if (q.frames >= kPauseFrames) cuts.push_back((q.start + q.frames / 2) * frameSamples);
    }
    if (cuts.empty()) {
        const Quiet longest =
            *std::max_element(quiet.begin(), quiet.end(),
                              [](const Quiet& a, const Quiet& b) { return a.frames < b.frames; });
        cuts.push_back((longest.start + longest.frames / 2) * frameSamples);
    }
    return cuts;
}

// The client may count fewer parts than it sent (a late part goes again inside the rest): the
// take is heard from the counted parts and the rest, nothing twice.
TEST_F(StandinTakeTextTest, PartsTheFinishDoesNotCountAreNotHeardTwice) {
    if (!std::filesystem::exists(test::kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
    if (!MoonshineBackend::modelRoot()) GTEST_SKIP() << "the recogniser is not laid out";
    const std::vector<std::int16_t> samples = test::rawSamples(test::kGoForward);
    const std::vector<std::size_t> cuts = pausesIn(samples);
    ASSERT_FALSE(cuts.empty());
    const std::span<const std::int16_t> all(samples);
    const Bytes first = AACEncoder::encode(all.first(cuts.front()), 0.0);
    const Bytes second = AACEncoder::encode(all.subspan(cuts.front()), 0.0);
    const std::string id = nextId();
    calls_->uploadSegment(first, options_, id, 0, false, {});
    calls_->uploadSegment(second, options_, id, 1, false, {});
    const VoiceTextResult result =
        calls_->finish(second, options_, id, 1, false, ProgressHandler(), {});
    EXPECT_EQ(test::spoken(result.heard), "go forward ten meters");
}

// The LibriVox clips through the segment path, cut at their pauses, against the same clips
// sent whole: the joins cost no more than one point of word error, and a recording gives the
// same text on every run.
TEST_F(StandinTakeTextTest, LibriVoxClipsCutAtTheirPausesReadAsWhenSentWhole) {
    const auto clips = test::libriVoxClips();
    if (clips.empty()) GTEST_SKIP() << "no LibriVox clips in pocketsphinx-testdata";
    if (!MoonshineBackend::modelRoot()) GTEST_SKIP() << "the recogniser is not laid out";
    std::size_t words = 0, wholeErrors = 0, partErrors = 0, joins = 0;
    for (const auto& clip : clips) {
        SCOPED_TRACE(clip.id);
        const std::vector<std::size_t> cuts = pausesIn(clip.samples);
        ASSERT_FALSE(cuts.empty());
        joins += cuts.size();
        std::vector<Bytes> parts;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            parts.push_back(
                AACEncoder::encode(std::span(clip.samples).subspan(from, cut - from), 0.0));
            from = cut;
        }
        parts.push_back(AACEncoder::encode(std::span(clip.samples).subspan(from), 0.0));

        const std::string whole = calls_
                                      ->finish(AACEncoder::encode(clip.samples, 0.0), options_,
                                               nextId(), 0, false, ProgressHandler(), {})
                                      .heard;
        const VoiceTextResult first = sendInParts(nextId(), parts);
        const VoiceTextResult second = sendInParts(nextId(), parts);
        EXPECT_EQ(first.heard, second.heard);
        EXPECT_FALSE(first.heard.ends_with(','));
        EXPECT_FALSE(first.text.ends_with(','));
        std::cout << clip.id << " (" << cuts.size() << " cuts)\n  whole: " << whole
                  << "\n  parts: " << first.heard << "\n";

        words += clip.words.size();
        wholeErrors += test::wordErrors(clip.words, test::spokenWords(whole));
        partErrors += test::wordErrors(clip.words, test::spokenWords(first.heard));
    }
    const double wholeRate = static_cast<double>(wholeErrors) / static_cast<double>(words);
    const double partRate = static_cast<double>(partErrors) / static_cast<double>(words);
    std::cout << "words " << words << ", joins " << joins << ", word error whole " << wholeRate
              << ", in parts " << partRate << "\n";
    RecordProperty("wer_whole", std::to_string(wholeRate));
    RecordProperty("wer_parts", std::to_string(partRate));
    EXPECT_LE(partRate, wholeRate + 0.01);
}

}  // namespace
}  // namespace dovra
