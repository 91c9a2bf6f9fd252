#include "audio/AACEncoder.hpp"
#include "audio/SampleBuffer.hpp"
#include "dictation/RestEncoder.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "dictation/SpeechCuts.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/AudioDecoder.hpp"
#include "tests/dictation/DictationHttpFixture.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/kit/audio/SpeechFixture.hpp"
#include "tests/kit/concurrency/Eventually.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovra::test {
namespace {

using nlohmann::json;

constexpr int kRate = 16000;
constexpr const char* kSegment = "/v1/voice/segment";

// One spoken phrase (espeak-ng, 16 kHz mono), its leading and trailing silence trimmed, so a
// take built from it has pauses only where the test puts them.
const std::vector<std::int16_t>& phrase() {
    static const std::vector<std::int16_t> samples = [] {
        ScratchFolder folder;
        const auto voice = folder / "voice.wav";
        const auto raw = folder / "voice.s16";
        runProgram({"espeak-ng", "-w", voice.string(),
                    "the quick brown fox jumps over the lazy dog near the river bank"});
        runProgram({"sox", voice.string(), "-r", "16000", "-c", "1", "-e", "signed-integer", "-b",
                    "16", "-t", "raw", raw.string()});
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        std::vector<std::int16_t> all(bytes.size() / 2);
        std::memcpy(all.data(), bytes.data(), all.size() * 2);
        auto loud = [](std::int16_t s) { return std::abs(s) > 500; };
        const auto first = std::find_if(all.begin(), all.end(), loud);
        const auto last = std::find_if(all.rbegin(), all.rend(), loud).base();
        return std::vector<std::int16_t>(first, last);
    }();
    return samples;
}

// Speech and pauses of given lengths; remembers where each pause begins.
struct Take {
    std::vector<std::int16_t> samples;
    std::vector<std::size_t> pauses;

    Take& speech(double seconds) {
        const auto count = static_cast<std::size_t>(seconds * kRate);
        for (std::size_t i = 0; i < count; ++i) samples.push_back(phrase()[i % phrase().size()]);
        return *this;
    }
    Take& pause(double seconds) {
        pauses.push_back(samples.size());
        samples.insert(samples.end(), static_cast<std::size_t>(seconds * kRate), 0);
        return *this;
    }
};

// Three parts: a first one of 4.6 s, two later ones of 10.6 s, then a short rest.
Take threeParts() {
    return Take().speech(4.6).pause(1.0).speech(10.6).pause(1.0).speech(10.6).pause(1.0).speech(
        2.0);
}

// The take's samples, with one read that can be held: the read of a rest's feed, so that a
// cut or a stop comes while that feed is in progress.
class HeldSource final : public SampleSource {
public:
    explicit HeldSource(std::shared_ptr<SampleBuffer> buffer) : buffer_(std::move(buffer)) {}

    std::size_t total() const override { return buffer_->total(); }
    std::vector<std::int16_t> samples(std::size_t from,
                                      std::optional<std::size_t> to) const override {
        std::unique_lock lock(mutex_);
        if (holdNext_) {
            holdNext_ = false;
            holding_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_; });
        }
        return buffer_->samples(from, to);
    }
    void holdNextRead() {
        std::lock_guard guard(mutex_);
        holdNext_ = true;
    }
    bool waitUntilHolding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

private:
    const std::shared_ptr<SampleBuffer> buffer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool holdNext_ = false;
    mutable bool holding_ = false;
};

class SegmentStreamerHttp : public DictationHttpFixture {
protected:
    // The parts' answers are awaited within limits; the recogniser's model, which takes many
    // seconds to load on a busy machine, is loaded before the test instead of inside them.
    StandinProcessOptions standinOptions() const override {
        StandinProcessOptions options = DictationHttpFixture::standinOptions();
        options.extraArguments.push_back("--warm-recognizer");
        return options;
    }

    std::shared_ptr<SegmentStreamer> makeStreamer(
        SegmentStreamer::Encode encode = {}, std::shared_ptr<const SampleSource> source = nullptr) {
        SegmentStreamer::Settings settings;
        settings.requestID = requestID_;
        settings.options = options();
        settings.live = true;
        settings.rate = kRate;
        settings.encode = encode ? std::move(encode) : [this](std::span<const std::int16_t> part) {
            {
                std::lock_guard guard(mutex_);
                encoded_.push_back(part.size());
            }
            return AACEncoder::encode(part, 0.0);
        };
        settings.pollInterval = 0.1;
        settings.onLive = [this](const LiveDraft& draft) {
            std::lock_guard guard(mutex_);
            shown_.push_back(draft.parts);
            changed_.notify_all();
        };
        return SegmentStreamer::create(std::move(settings), source ? source : buffer_, calls_,
                                       pool_, clock_);
    }

    // Appends `samples` in 0.1 s pieces with one look of the watcher (a cut, then the rest's
    // feed) after each, as while recording.
    void record(SegmentStreamer& streamer, std::span<const std::int16_t> samples) {
        for (std::size_t at = 0; at < samples.size(); at += kRate / 10) {
            buffer_->append(
                samples.subspan(at, std::min<std::size_t>(kRate / 10, samples.size() - at)));
            streamer.tryCut();
            streamer.feedRest();
        }
    }

    // Finishes the take and checks the rest the streamer encoded ahead against the rest
    // encoded at once from the same samples: the same file, the same length, the speech there.
    void expectRestAsIfEncodedAtOnce(SegmentStreamer& streamer, std::size_t encodedAhead) {
        ASSERT_TRUE(
            eventually([&] { return streamer.uploadsInFlight() == 0; }, std::chrono::seconds(120)));
        const std::vector<std::size_t> cuts = streamer.cuts();
        const SegmentStreamer::Finish finish = streamer.finish(clock_->date());
        ASSERT_EQ(finish, (SegmentStreamer::Finish{static_cast<std::int64_t>(cuts.size() - 1),
                                                   cuts.back()}));
        const std::shared_ptr<RestEncoder> ahead = streamer.takeRest(finish.restOffset);
        ASSERT_TRUE(ahead);
        EXPECT_EQ(ahead->offset(), cuts.back());
        EXPECT_EQ(ahead->encoded(), encodedAhead);
        EXPECT_FALSE(streamer.takeRest(finish.restOffset)) << "handed over once";

        const std::vector<std::int16_t> rest = buffer_->samples(finish.restOffset);
        const std::optional<Bytes> finished = ahead->finish(*buffer_, 1.0);
        ASSERT_TRUE(finished.has_value());
        const Bytes atOnce = AACEncoder::encode(rest, 1.0);
        EXPECT_EQ(*finished, atOnce);
        EXPECT_FALSE(ahead->finish(*buffer_, 1.0)) << "finished once";

        const DecodedAudio decoded = AudioDecoder::decodeBytes(*finished);
        const DecodedAudio expected = AudioDecoder::decodeBytes(atOnce);
        EXPECT_EQ(decoded.samples.size(), expected.samples.size());
        // Padded with silence up to a second.
        const double seconds = std::max(1.0, static_cast<double>(rest.size()) / kRate);
        EXPECT_NEAR(decoded.duration(), seconds, 1024.0 / kRate);
        // The speech is there, where it was.
        std::vector<std::int16_t> padded = rest;
        padded.resize(std::max<std::size_t>(rest.size(), kRate), 0);
        EXPECT_GT(correlation(envelope(padded), envelope(decoded.samples)), 0.95);
    }

    // Starts the watcher and waits for its first look.
    void start(SegmentStreamer& streamer) {
        streamer.start();
        ASSERT_TRUE(clock_->waitForWaiters(1));
    }
    // Lets the watcher look once more.
    void look() {
        clock_->advance(std::chrono::milliseconds(100));
        ASSERT_TRUE(clock_->waitForWaiters(1));
    }
    bool waitForShown(std::int64_t parts) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::find(shown_.begin(), shown_.end(), parts) != shown_.end();
        });
    }
    std::vector<std::int64_t> shown() {
        std::lock_guard guard(mutex_);
        return shown_;
    }
    std::vector<std::size_t> encoded() {
        std::lock_guard guard(mutex_);
        return encoded_;
    }
    static bool settled(const SegmentStreamer& streamer, std::size_t inFlight = 0) {
        return eventually([&] { return streamer.uploadsInFlight() == inFlight; });
    }

    // How many parts the stand-in has stored for the take.
    std::size_t storedParts() {
        const auto jobs = standin().stateDocument("voiceJobs");
        if (!jobs || !jobs->contains(requestID_)) return 0;
        const json& job = jobs->at(requestID_);
        return job.contains("segments") ? job.at("segments").size() : 0;
    }

    const std::string requestID_ =
        "v1." + std::to_string(clock_->date().millisecondsSince1970()) + "." + newUuidLowercase();
    std::shared_ptr<SampleBuffer> buffer_ =
        std::make_shared<SampleBuffer>(SampleBuffer::recorderMemoryLimit, nullptr);
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::int64_t> shown_;
    std::vector<std::size_t> encoded_;
};

TEST_F(SegmentStreamerHttp, CutsInsideThePausesAndNumbersThePartsInOrder) {
    const Take take = threeParts();
    buffer_->append(take.samples);
    auto streamer = makeStreamer();
    start(*streamer);
    look();
    look();
    look();

    const std::vector<std::size_t> cuts = streamer->cuts();
    ASSERT_EQ(cuts.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Half-way into the half-second pause needed, give or take the frame it starts in.
        EXPECT_GE(cuts[i + 1], take.pauses[i]);
        EXPECT_LT(cuts[i + 1], take.pauses[i] + kRate / 2);
    }
    const auto requests = standin().waitForRequests(kSegment, 3);
    std::vector<std::string> seqs;
    for (const auto& request : requests) {
        EXPECT_NE(request.query.find("incremental=1"), std::string::npos);
        const auto at = request.query.find("seq=");
        seqs.push_back(request.query.substr(at + 4, 1));
    }
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<std::string>{"0", "1", "2"}));

    ASSERT_TRUE(waitForShown(3));
    ASSERT_TRUE(settled(*streamer));
    // Each part is encoded by its own upload task, so only now are all three done.
    EXPECT_EQ(encoded(),
              (std::vector<std::size_t>{cuts[1] - cuts[0], cuts[2] - cuts[1], cuts[3] - cuts[2]}));
    EXPECT_EQ(streamer->finish(clock_->date()), (SegmentStreamer::Finish{3, cuts[3]}));
}

// What the service hears of a take sent in parts: each part decoded on its own, as the
// service decodes it, then the rest. Laid end to end they are the take's samples in order,
// once: no part brings the padding of its last AAC frame into the take where it was cut.
TEST_F(SegmentStreamerHttp, ThePartsAsTheServiceDecodesThemAreTheTakeOnce) {
    // Speech and pauses of lengths that fall anywhere in an AAC frame.
    const Take take =
        Take().speech(4.63).pause(0.77).speech(10.61).pause(1.13).speech(10.59).pause(0.9).speech(
            2.07);
    std::map<std::size_t, Bytes> sent;  // each part's file, by its length
    auto streamer = makeStreamer([&](std::span<const std::int16_t> part) {
        Bytes file = AACEncoder::encode(part, 0.0);
        std::lock_guard guard(mutex_);
        encoded_.push_back(part.size());
        sent.emplace(part.size(), file);
        return file;
    });
    record(*streamer, take.samples);
    const std::vector<std::size_t> cuts = streamer->cuts();
    ASSERT_EQ(cuts.size(), 4u) << "three parts, then the rest";
    // Each part is encoded by its upload; what the service answers plays no part here.
    ASSERT_TRUE(eventually([&] { return encoded().size() == 3; }, std::chrono::seconds(120)));
    streamer->stop();

    std::vector<std::int16_t> heard;
    for (std::size_t part = 0; part + 1 < cuts.size(); ++part) {
        SCOPED_TRACE(part);
        const std::size_t length = cuts[part + 1] - cuts[part];
        std::lock_guard guard(mutex_);
        ASSERT_TRUE(sent.contains(length));
        const std::vector<std::int16_t> samples = AudioDecoder::decodeBytes(sent[length]).samples;
        EXPECT_EQ(samples.size(), length);
        heard.insert(heard.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(heard.size(), cuts.back());
    const std::vector<std::int16_t> rest =
        AudioDecoder::decodeBytes(AACEncoder::encode(buffer_->samples(cuts.back()), 0.0)).samples;
    heard.insert(heard.end(), rest.begin(), rest.end());
    // The rest's own last frame may run past the take's end; that is silence after it.
    ASSERT_GE(heard.size(), take.samples.size());
    ASSERT_LT(heard.size(), take.samples.size() + AACEncoder::frameSamples);
    heard.resize(take.samples.size());
    // Lossy, but sample for sample in place: the speech and each pause where they were said.
    EXPECT_GT(correlation(envelope(take.samples), envelope(heard)), 0.98);
    for (std::size_t pause : take.pauses) {
        SCOPED_TRACE(pause);
        const auto quiet = std::span(heard).subspan(pause + 800, 2400);
        EXPECT_LT(*std::max_element(quiet.begin(), quiet.end()), 300);
    }
}

TEST_F(SegmentStreamerHttp, MoreThanAMinuteUncutEndsTheWatcher) {
    auto streamer = makeStreamer();
    buffer_->append(Take().speech(59.9).samples);
    EXPECT_TRUE(streamer->tryCut());
    buffer_->append(Take().speech(0.2).pause(1.0).samples);
    EXPECT_FALSE(streamer->tryCut());
    EXPECT_EQ(streamer->cuts(), (std::vector<std::size_t>{0}));
}

TEST_F(SegmentStreamerHttp, NoPartStartsAtTenMinutesOrLater) {
    auto streamer = makeStreamer([](std::span<const std::int16_t>) { return bytesOf("part"); });
    buffer_->append(Take().speech(4.6).samples);
    std::size_t parts = 0;
    while (true) {
        buffer_->append(Take().pause(1.0).speech(10.6).samples);
        if (!streamer->tryCut()) break;
        const std::size_t now = streamer->cuts().size() - 1;
        ASSERT_EQ(now, parts + 1) << "each block holds one cut";
        parts = now;
    }
    const std::vector<std::size_t> cuts = streamer->cuts();
    EXPECT_GE(cuts.back(), 600u * kRate);
    EXPECT_LT(cuts[cuts.size() - 2], 600u * kRate);
    EXPECT_TRUE(settled(*streamer));
    EXPECT_EQ(standin().requests(kSegment).size(), parts);
}

// Part 1's answer is held after the service has stored it: part 2's answer (3 parts) comes
// first, part 1's (2 parts) later and is not shown.
class SegmentStreamerFinishTable : public SegmentStreamerHttp {
protected:
    void SetUp() override {
        SegmentStreamerHttp::SetUp();
        // Scripted texts: the order of the answers is what these cases are about, and the
        // stand-in's recogniser would only make each part slower to answer.
        standin().setStateDocument(
            "voiceJobs",
            {{requestID_,
              {{"script", {{"segments", {{"0", "one"}, {"1", "two"}, {"2", "three"}}}}}}}});
    }

    // Cuts the three parts one by one and notes when the second was cut. Each part is
    // answered, or stored and held, before the next is cut, so the stand-in counts the parts
    // in the order the case expects however slowly it runs. `held` and `stored` give, after
    // each part, the uploads still open and the parts the stand-in holds.
    void cutThree(SegmentStreamer& streamer,
                  const std::vector<std::pair<std::size_t, std::size_t>>& after) {
        buffer_->append(threeParts().samples);
        streamer.start();
        ASSERT_TRUE(clock_->waitForWaiters(1));
        ASSERT_TRUE(partDone(streamer, after[0]));
        secondCutAt_ = Date{clock_->date().secondsSince2001 + 0.1};
        look();
        ASSERT_TRUE(partDone(streamer, after[1]));
        look();
        ASSERT_TRUE(partDone(streamer, after[2]));
    }
    bool partDone(const SegmentStreamer& streamer, std::pair<std::size_t, std::size_t> expected) {
        return eventually(
            [&] {
                return streamer.uploadsInFlight() == expected.first &&
                       storedParts() == expected.second;
            },
            std::chrono::seconds(120));
    }
    Date secondCutAt_;
};

TEST_F(SegmentStreamerFinishTable, ALateAnswerCountsWithinFiveSecondsAndNeverGoesBack) {
    standin().script(json::array({{{"path", kSegment}, {"then", "serve"}},
                                  {{"path", kSegment}, {"then", "serve"}, {"hold", true}},
                                  {{"path", kSegment}, {"then", "serve"}}}));
    auto streamer = makeStreamer();
    cutThree(*streamer, {{0, 1}, {1, 2}, {1, 3}});
    ASSERT_TRUE(waitForShown(3));
    const std::vector<std::size_t> cuts = streamer->cuts();

    EXPECT_EQ(streamer->finish(Date{secondCutAt_.secondsSince2001 + 3.0}),
              (SegmentStreamer::Finish{3, cuts[3]}));
    EXPECT_EQ(standin().release(kSegment), 1u);
    ASSERT_TRUE(settled(*streamer));
    EXPECT_EQ(shown(), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(SegmentStreamerFinishTable, APartStillUploadingAfterFiveSecondsEndsTheCount) {
    standin().script(json::array({{{"path", kSegment}, {"then", "serve"}},
                                  {{"path", kSegment}, {"then", "serve"}, {"hold", true}},
                                  {{"path", kSegment}, {"then", "serve"}}}));
    auto streamer = makeStreamer();
    cutThree(*streamer, {{0, 1}, {1, 2}, {1, 3}});
    ASSERT_TRUE(waitForShown(3));
    const std::vector<std::size_t> cuts = streamer->cuts();
    EXPECT_EQ(streamer->finish(Date{secondCutAt_.secondsSince2001 + 6.0}),
              (SegmentStreamer::Finish{1, cuts[1]}));
    // The held upload was cancelled: the stand-in sees its client leave.
    standin().waitForHeld(kSegment, 0);
    EXPECT_TRUE(settled(*streamer));
}

TEST_F(SegmentStreamerFinishTable, AFailedFirstPartCountsNothing) {
    standin().script(
        json::array({{{"path", kSegment}, {"status", 500}, {"json", {{"error", "request_failed"}}}},
                     {{"path", kSegment}, {"then", "serve"}},
                     {{"path", kSegment}, {"then", "serve"}}}));
    auto streamer = makeStreamer();
    cutThree(*streamer, {{0, 0}, {0, 1}, {0, 2}});
    EXPECT_EQ(streamer->finish(clock_->date()), (SegmentStreamer::Finish{0, 0}));
}

TEST_F(SegmentStreamerHttp, NothingShowsAfterFinish) {
    standin().script({{"path", kSegment}, {"then", "serve"}, {"hold", true}});
    auto streamer = makeStreamer();
    buffer_->append(threeParts().samples);
    start(*streamer);
    standin().waitForHeld(kSegment, 1);
    EXPECT_EQ(streamer->finish(clock_->date()).kept, 1);
    // A counted part goes on uploading; its answer arrives but is not shown.
    EXPECT_EQ(standin().release(kSegment), 1u);
    ASSERT_TRUE(settled(*streamer));
    EXPECT_TRUE(shown().empty());
    EXPECT_FALSE(streamer->tryCut());
    EXPECT_EQ(streamer->cuts().size(), 2u);
}

TEST_F(SegmentStreamerHttp, StopClosesUploadsInFlightAndCutsNoMore) {
    standin().script({{"path", kSegment}, {"hold", true}, {"times", 0}, {"then", "serve"}});
    auto streamer = makeStreamer();
    buffer_->append(threeParts().samples);
    start(*streamer);
    standin().waitForHeld(kSegment, 1);
    streamer->stop();
    standin().waitForHeld(kSegment, 0);
    ASSERT_TRUE(settled(*streamer));
    EXPECT_TRUE(shown().empty());
    EXPECT_FALSE(streamer->tryCut());
    EXPECT_EQ(streamer->cuts().size(), 2u);
    EXPECT_EQ(streamer->finish(clock_->date()), (SegmentStreamer::Finish{0, 0}));
}

// The rest after the newest cut is encoded while the take goes on and re-begun at each cut;
// at the end only what arrived since the last look is left to encode.
TEST_F(SegmentStreamerHttp, TheRestEncodedAheadIsTheRestEncodedAtOnce) {
    struct Case {
        const char* name;
        Take take;
        // Samples that arrive after the last look, with the stop.
        double unlooked;
    };
    const std::vector<Case> cases = {
        {"after three cuts", threeParts(), 0.15},
        {"a long rest", Take().speech(4.6).pause(1.0).speech(4.4), 0.2},
        {"a rest under a second, padded", Take().speech(4.6).pause(0.6).speech(0.2), 0.05},
        {"nothing after the last look", Take().speech(4.6).pause(1.0).speech(1.5), 0.0},
    };
    // Scripted texts: the parts' answers do not matter here.
    standin().setStateDocument(
        "voiceJobs",
        {{requestID_, {{"script", {{"segments", {{"0", "one"}, {"1", "two"}, {"2", "three"}}}}}}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_ = std::make_shared<SampleBuffer>(SampleBuffer::recorderMemoryLimit, nullptr);
        auto streamer = makeStreamer();
        const auto unlooked = static_cast<std::size_t>(c.unlooked * kRate);
        const std::span<const std::int16_t> all(c.take.samples);
        record(*streamer, all.first(all.size() - unlooked));
        buffer_->append(all.last(unlooked));
        ASSERT_EQ(streamer->cuts().size(), c.take.pauses.size() + 1);
        expectRestAsIfEncodedAtOnce(*streamer, all.size() - unlooked - streamer->cuts().back());
    }
}

// The stop comes in the very look that cut: nothing of the rest was encoded yet.
TEST_F(SegmentStreamerHttp, AStopRightAfterACutEncodesTheWholeRestThen) {
    auto streamer = makeStreamer();
    record(*streamer, Take().speech(4.6).samples);
    buffer_->append(Take().pause(1.0).speech(0.4).samples);
    ASSERT_TRUE(streamer->tryCut());
    ASSERT_EQ(streamer->cuts().size(), 2u);
    expectRestAsIfEncodedAtOnce(*streamer, 0);
}

// A cut while the rest's feed is running: that feed ends having encoded nothing for good and
// the rest begins again at the new cut.
TEST_F(SegmentStreamerHttp, ACutDuringAFeedStartsTheRestAfresh) {
    auto source = std::make_shared<HeldSource>(buffer_);
    auto streamer = makeStreamer({}, source);
    buffer_->append(Take().speech(4.6).pause(1.0).speech(10.6).samples);
    ASSERT_TRUE(streamer->tryCut());
    ASSERT_TRUE(streamer->feedRest());

    source->holdNextRead();
    bool fed = true;
    std::thread feeding([&] { fed = streamer->feedRest(); });
    ASSERT_TRUE(source->waitUntilHolding());
    buffer_->append(Take().pause(1.0).speech(2.0).samples);
    ASSERT_TRUE(streamer->tryCut());
    ASSERT_EQ(streamer->cuts().size(), 3u);
    source->release();
    feeding.join();
    EXPECT_FALSE(fed);

    ASSERT_TRUE(streamer->feedRest());
    buffer_->append(Take().speech(0.1).samples);
    expectRestAsIfEncodedAtOnce(*streamer, buffer_->total() - kRate / 10 - streamer->cuts()[2]);
}

// A cancel while the rest's feed is running neither waits for that feed nor leaves a rest.
TEST_F(SegmentStreamerHttp, AStopDuringAFeedDropsTheRest) {
    auto source = std::make_shared<HeldSource>(buffer_);
    auto streamer = makeStreamer({}, source);
    buffer_->append(Take().speech(4.6).pause(1.0).speech(3.0).samples);
    ASSERT_TRUE(streamer->tryCut());
    const std::size_t cut = streamer->cuts().back();

    source->holdNextRead();
    bool fed = true;
    std::thread feeding([&] { fed = streamer->feedRest(); });
    ASSERT_TRUE(source->waitUntilHolding());
    streamer->stop();  // returns while the feed is held
    source->release();
    feeding.join();
    EXPECT_FALSE(fed);
    EXPECT_FALSE(streamer->feedRest());
    EXPECT_FALSE(streamer->takeRest(cut));
}

// A part that no longer counts puts the rest at an earlier cut: nothing encoded ahead fits it.
TEST_F(SegmentStreamerFinishTable, ARestAtAnEarlierCutIsNotTheOneEncodedAhead) {
    standin().script(json::array({{{"path", kSegment}, {"then", "serve"}},
                                  {{"path", kSegment}, {"then", "serve"}, {"hold", true}},
                                  {{"path", kSegment}, {"then", "serve"}}}));
    auto streamer = makeStreamer();
    cutThree(*streamer, {{0, 1}, {1, 2}, {1, 3}});
    const SegmentStreamer::Finish finish =
        streamer->finish(Date{secondCutAt_.secondsSince2001 + 6.0});
    ASSERT_EQ(finish.kept, 1);
    EXPECT_FALSE(streamer->takeRest(finish.restOffset));
    standin().waitForHeld(kSegment, 0);
    EXPECT_TRUE(settled(*streamer));
}

}  // namespace
}  // namespace dovra::test
