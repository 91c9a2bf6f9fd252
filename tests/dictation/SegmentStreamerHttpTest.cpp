#include "audio/AACEncoder.hpp"
#include "audio/SampleBuffer.hpp"
#include "dictation/SegmentStreamer.hpp"
#include "dictation/SpeechCuts.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "platform/AacFileWriter.hpp"
#include "tests/dictation/DictationHttpFixture.hpp"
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
#include <mutex>
#include <string>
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

class SegmentStreamerHttp : public DictationHttpFixture {
protected:
    std::shared_ptr<SegmentStreamer> makeStreamer(SegmentStreamer::Encode encode = {}) {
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
        return SegmentStreamer::create(std::move(settings), buffer_, calls_, pool_, clock_);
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

}  // namespace
}  // namespace dovra::test
