/*
 * Plays archived audio through a fake output and checks what reaches it and what the player
 * reports. play loads, decodes and opens the output on the calling thread, so those failures show
 * at once; the writing then goes on in the background, and its end or failure is posted to the
 * main queue. The tests run that queue by hand, which lets them look at the state before and after
 * the end is handled. Fake outputs and test share one log, whose mutex guards it while a playback
 * is running.
 */
#include "stores/DictationAudioPlayer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::crossingsPerSecond;
using test::middleHalf;

// What the fake outputs were asked to do, shared with the test.
struct OutputLog {
    std::mutex mutex;
    // The _any variant is needed because its wait accepts a stop_token, which write uses to wake
    // up when the player stops.
    std::condition_variable_any changed;
    std::vector<std::int16_t> samples;
    int opens = 0;
    int writes = 0;
    int sampleRate = 0;
    int channels = 0;
    bool drained = false;
    bool closed = false;
    bool holdWrites = false;  // writes wait (waking on stop) until released
    bool waitingWrite = false;
    // The attempt is still counted in opens, since open adds to it before throwing.
    bool failOpen = false;
    bool failWrite = false;

    // The condition runs with the mutex held, so it may read the log's fields but must not lock
    // again. Answers false if it does not come true within 30 seconds.
    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), condition);
    }
    void release() {
        {
            std::lock_guard guard(mutex);
            holdWrites = false;
        }
        changed.notify_all();
    }
};

class FakeOutput final : public AudioOutput {
public:
    explicit FakeOutput(std::shared_ptr<OutputLog> log) : log_(std::move(log)) {}

    void open(int sampleRate, int channels) override {
        std::lock_guard guard(log_->mutex);
        ++log_->opens;
        if (log_->failOpen) {
            throw AudioOutputError("no server");
        }
        log_->sampleRate = sampleRate;
        log_->channels = channels;
    }
    // Stands in for a device that can block. With holdWrites set, a call parks until release or a
    // stop; only a call that gets past this copies its samples and counts as a write.
    bool write(std::span<const std::int16_t> samples, std::stop_token stop) override {
        std::unique_lock lock(log_->mutex);
        if (log_->failWrite) {
            throw AudioOutputError("server gone");
        }
        // Set and waited on under one lock, so a test that sees it true knows the write is parked
        // in the wait below, not merely on its way there.
        log_->waitingWrite = true;
        log_->changed.notify_all();
        // Gives the value of the condition: true once released, false if a stop came while writes
        // were still held.
        const bool released = log_->changed.wait(lock, stop, [&] { return !log_->holdWrites; });
        log_->waitingWrite = false;
        if (!released) {
            return false;
        }
        ++log_->writes;
        log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
        return true;
    }
    // A stopped playback leaves drained false, which lets tests tell an interrupted playback from
    // one that reached its end.
    bool drain(std::stop_token stop) override {
        std::lock_guard guard(log_->mutex);
        if (stop.stop_requested()) {
            return false;
        }
        log_->drained = true;
        return true;
    }
    void setPaused(bool) override {
        // The dictation player never pauses.
        ADD_FAILURE() << "paused";
    }
    void close() override {
        {
            std::lock_guard guard(log_->mutex);
            log_->closed = true;
        }
        log_->changed.notify_all();
    }

private:
    // Shared, so the log lives as long as the last output that writes to it.
    std::shared_ptr<OutputLog> log_;
};

class DictationAudioPlayerTest : public ::testing::Test {
protected:
    DictationAudioPlayerTest()
        : box_(std::make_shared<SecureBox>(Bytes(SecureBox::keySize, 7))),
          archive_(scratch_.path() / "dictation-audio", box_) {
        // Without this every archived tone would be refused, as archiving starts switched off.
        archive_.setEnabled(true);
        // The factory captures a copy of the log pointer, not the fixture. Each output it makes is
        // new, but they all report to the same log.
        player_ = DictationAudioPlayer::create(
            queue_, [log = log_] { return std::make_unique<FakeOutput>(log); });
    }

    ~DictationAudioPlayerTest() override {
        // Frees a write that a test left held, then stops the player, then runs what is still
        // queued while the player exists.
        log_->release();
        player_->stop();
        queue_->runUntilIdle();
    }

    // Archives a 440 Hz tone of `seconds` under `id`; answers how many samples it decodes to.
    std::size_t archiveTone(const std::string& id, double seconds) {
        const Bytes aac = AACEncoder::encode(test::tone(seconds, 440, 8000), 0);
        EXPECT_TRUE(archive_.save(aac, id));
        // Counted by decoding instead of seconds times rate, because AAC works in whole frames and
        // the decoded length can differ from the tone's.
        return AudioDecoder::decodeBytes(aac).samples.size();
    }

    // Runs the main queue until the playback ended on its own.
    void runUntilIdlePlayer() {
        // The output closes in the background, so this wait comes first; only then is the end
        // handled on the queue. A closed flag left over from an earlier playback would end the
        // wait too early.
        ASSERT_TRUE(log_->waitFor([&] { return log_->closed; }));
        ASSERT_TRUE(queue_->runUntil([&] { return !player_->playingID().value(); }));
    }

    // The constructor builds archive_ from scratch_ and box_, so both must stay declared before
    // it.
    test::ScratchFolder scratch_;
    std::shared_ptr<SecureBox> box_;
    DictationAudioArchive archive_;
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<OutputLog> log_ = std::make_shared<OutputLog>();
    std::shared_ptr<DictationAudioPlayer> player_;
};

struct RateCase {
    float rate;
};

class DictationAudioPlayerRateTest : public DictationAudioPlayerTest,
                                     public ::testing::WithParamInterface<RateCase> {};

TEST_P(DictationAudioPlayerRateTest, SpeedChangesLengthButKeepsPitch) {
    const std::size_t decoded = archiveTone("entry-1", 3.0);
    player_->setRate(GetParam().rate);
    player_->play("entry-1", archive_);
    EXPECT_EQ(player_->playingID().value(), std::optional<std::string>("entry-1"));
    EXPECT_FALSE(player_->failed().value());

    // The end is handed to the main queue: nothing changes until it runs there.
    ASSERT_TRUE(log_->waitFor([&] { return log_->closed; }));
    EXPECT_EQ(player_->playingID().value(), std::optional<std::string>("entry-1"));
    queue_->runUntilIdle();
    EXPECT_FALSE(player_->playingID().value());
    EXPECT_FALSE(player_->failed().value());

    std::lock_guard guard(log_->mutex);
    EXPECT_EQ(log_->sampleRate, 16000);
    EXPECT_EQ(log_->channels, 1);
    EXPECT_TRUE(log_->drained);
    // Three seconds at 16000 Hz are about 48000 samples: rate 2.0 should write about 24000 and
    // rate 0.5 about 96000.
    const double expected = static_cast<double>(decoded) / GetParam().rate;
    EXPECT_NEAR(static_cast<double>(log_->samples.size()), expected, expected * 0.03);
    // A 440 Hz tone crosses zero twice per cycle, hence 880. Speeding up by merely skipping
    // samples would give 1760 at rate 2.0.
    EXPECT_NEAR(crossingsPerSecond(middleHalf(log_->samples)), 880.0, 880.0 * 0.03);
}

INSTANTIATE_TEST_SUITE_P(Rates, DictationAudioPlayerRateTest,
                         ::testing::Values(RateCase{1.0F}, RateCase{2.0F}, RateCase{0.5F},
                                           RateCase{1.25F}));

TEST_F(DictationAudioPlayerTest, RateIsClampedAndAppliesDuringPlayback) {
    // Rates are held between 0.5 and 2.0, so 3.0 becomes 2.0 and 0.25 becomes 0.5.
    player_->setRate(3.0F);
    EXPECT_EQ(player_->rate().value(), 2.0F);
    player_->setRate(0.25F);
    EXPECT_EQ(player_->rate().value(), 0.5F);
    player_->setRate(1.0F);

    const std::size_t decoded = archiveTone("entry-1", 4.0);
    // Set before play, so the very first block is caught.
    log_->holdWrites = true;
    player_->play("entry-1", archive_);
    // Once this holds, the first block has been made at rate 1.0 and the change below can only
    // affect later ones.
    ASSERT_TRUE(log_->waitFor([&] { return log_->waitingWrite; }));
    player_->setRate(2.0F);
    log_->release();
    runUntilIdlePlayer();

    std::lock_guard guard(log_->mutex);
    // Only the first block went out at the old speed.
    const double expected = static_cast<double>(decoded) / 2.0;
    // Four seconds are about 64000 samples, so about 32000 are expected. The first block adds a
    // little more, which is why 5 percent is allowed here instead of 3.
    EXPECT_NEAR(static_cast<double>(log_->samples.size()), expected, expected * 0.05);
}

TEST_F(DictationAudioPlayerTest, BytesThatAreNotAudioFailAtOnce) {
    const std::string text = "these bytes are text, not audio; none of them is a header";
    // The archive does not look at the content, so text is stored like audio and is first rejected
    // on decoding.
    ASSERT_TRUE(archive_.save(Bytes(text.begin(), text.end()), "entry-1"));
    player_->play("entry-1", archive_);
    EXPECT_TRUE(player_->failed().value());
    EXPECT_EQ(player_->lastRequestedID().value(), std::optional<std::string>("entry-1"));
    EXPECT_FALSE(player_->playingID().value());
    // Decoding comes before the output, so bad bytes never reach a device and leave nothing on the
    // queue.
    EXPECT_EQ(log_->opens, 0);
    EXPECT_EQ(queue_->pending(), 0U);
}

TEST_F(DictationAudioPlayerTest, EntryWithoutAudioFails) {
    player_->play("missing", archive_);
    EXPECT_TRUE(player_->failed().value());
    EXPECT_EQ(player_->lastRequestedID().value(), std::optional<std::string>("missing"));
    EXPECT_FALSE(player_->playingID().value());
}

TEST_F(DictationAudioPlayerTest, OutputThatCannotOpenFails) {
    archiveTone("entry-1", 0.5);
    log_->failOpen = true;
    // The output is opened inside play, so the failure is visible without running the queue.
    player_->play("entry-1", archive_);
    EXPECT_TRUE(player_->failed().value());
    EXPECT_FALSE(player_->playingID().value());
}

TEST_F(DictationAudioPlayerTest, FailureDuringPlaybackSetsFailedOnMain) {
    archiveTone("entry-1", 0.5);
    log_->failWrite = true;
    player_->play("entry-1", archive_);
    // Still false even if the write has already thrown: the background side does not touch the
    // state itself.
    EXPECT_FALSE(player_->failed().value());
    runUntilIdlePlayer();
    EXPECT_TRUE(player_->failed().value());
    EXPECT_EQ(player_->lastRequestedID().value(), std::optional<std::string>("entry-1"));

    // The next request that gets a player clears it.
    log_->failWrite = false;
    // The fake never clears this when opened again, so it is reset by hand.
    log_->closed = false;
    player_->play("entry-1", archive_);
    EXPECT_FALSE(player_->failed().value());
}

TEST_F(DictationAudioPlayerTest, StopEndsPromptlyAndReportsNothing) {
    archiveTone("entry-1", 2.0);
    log_->holdWrites = true;
    player_->play("entry-1", archive_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waitingWrite; }));
    player_->stop();  // would hang here if the blocked write ignored the stop

    EXPECT_FALSE(player_->playingID().value());
    EXPECT_FALSE(player_->failed().value());
    // stop has finished the playback itself, so no end may be left on the queue to be reported
    // later.
    EXPECT_EQ(queue_->pending(), 0U);
    std::lock_guard guard(log_->mutex);
    EXPECT_TRUE(log_->closed);
    EXPECT_EQ(log_->writes, 0);
    EXPECT_FALSE(log_->drained);
}

TEST_F(DictationAudioPlayerTest, PlayingAgainStopsAndAnotherEntryReplaces) {
    archiveTone("entry-a", 2.0);
    archiveTone("entry-b", 2.0);
    // Leaves failed set, so the last check shows that a later successful play cleared it.
    player_->play("missing", archive_);
    ASSERT_TRUE(player_->failed().value());

    log_->holdWrites = true;
    player_->play("entry-a", archive_);
    EXPECT_EQ(player_->playingID().value(), std::optional<std::string>("entry-a"));
    player_->play("entry-b", archive_);
    EXPECT_EQ(player_->playingID().value(), std::optional<std::string>("entry-b"));
    EXPECT_EQ(player_->lastRequestedID().value(), std::optional<std::string>("entry-b"));
    // One for each entry; the missing one never got as far as an output.
    EXPECT_EQ(log_->opens, 2);

    // Asking for the entry that is already playing stops it, but it remains the last requested
    // one.
    player_->play("entry-b", archive_);
    EXPECT_FALSE(player_->playingID().value());
    EXPECT_EQ(player_->lastRequestedID().value(), std::optional<std::string>("entry-b"));
    EXPECT_FALSE(player_->failed().value());
}

TEST_F(DictationAudioPlayerTest, EndOfAnEarlierPlaybackDoesNotStopTheNextOne) {
    archiveTone("entry-a", 0.3);
    archiveTone("entry-b", 2.0);
    player_->play("entry-a", archive_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->closed; }));
    // The queue has not run since play. For this count to hold as soon as the output is closed,
    // the end must be posted before the close.
    ASSERT_EQ(queue_->pending(), 1U);  // entry-a's end, not yet handled

    // Keeps entry-b from finishing, so if it were no longer playing, only entry-a's late end could
    // be the cause.
    log_->holdWrites = true;
    player_->play("entry-b", archive_);
    queue_->runUntilIdle();
    EXPECT_EQ(player_->playingID().value(), std::optional<std::string>("entry-b"));
}

}  // namespace
}  // namespace dovra
