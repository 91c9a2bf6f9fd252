/*
 * Drives RecordingPlayer through whole playbacks with a real store, real AAC parts and a real
 * thread pool, while a fake output and a hand-run main queue let a test stop at a chosen moment.
 * Tests usually store a recording, set how many samples the output may take, press play, and wait
 * on the shared log until the output is held at that limit. They then pause, stop, change the rate
 * or lift the limit, and judge the result by the samples logged, the state the player publishes
 * and the files in the temporary folder. Player state changes while the queue is run, so waits on
 * the log and runs of the queue alternate.
 */
#include "recordings/RecordingPlayer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "storage/SecureBox.hpp"
#include "tests/app/recordings/FakeAudioOutput.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::crossingsPerSecond;
using test::middleHalf;

using test::ScratchFolder;

using test::FakeOutput;
using test::OutputLog;

// Shared ground for the tests: one player wired to a log that outlives each output it creates.
// Tests steer the output through the log's allowance and read back what it played from the same
// log.
class RecordingPlayerTest : public ::testing::Test {
protected:
    RecordingPlayerTest()
        : temporary_(std::make_shared<PrivateTempDir>(scratch_ / "dovra-voice")),
          store_(RecordingStore::shared(scratch_ / "account",
                                        std::make_shared<SecureBox>(Bytes(SecureBox::keySize, 5)),
                                        std::make_shared<FakeClock>())) {
        // The factory captures its own copy of the log pointer, so each output it makes reports to
        // the same log and none depends on the fixture's lifetime.
        player_ = RecordingPlayer::create(
            queue_, pool_, temporary_, [log = log_] { return std::make_unique<FakeOutput>(log); });
    }

    // Lifts the pause and the allowance before the player goes, because a test may end with its
    // output still held by either one and the playback has to be able to finish.
    ~RecordingPlayerTest() override {
        log_->change([&] {
            log_->paused = false;
            log_->allowance = std::numeric_limits<std::size_t>::max();
        });
        player_.reset();
        // Runs what is still queued while the pool, the store and the temporary folder exist, as
        // members are destroyed after this body.
        queue_->runUntilIdle();
    }

    // A recording of three one-second parts (440, 660 and 880 Hz) whose second has no audio;
    // answers how many samples parts 0 and 2 decode to.
    std::size_t makeRecording() {
        id_ =
            store_
                ->create("meeting", RecordingSource::recording, std::nullopt, RecordingState::ready)
                .id;
        // Counted from the decoded AAC and not from the tone's length, since encoding works in
        // whole frames and the decoded size need not equal one second exactly.
        std::size_t playable = 0;
        int index = 0;
        for (double hz : {440.0, 660.0, 880.0}) {
            const Bytes aac = AACEncoder::encode(test::tone(1.0, hz, 8000), 0);
            store_->appendPart(id_, aac, index * 1000, 1000);
            if (index != 1) playable += AudioDecoder::decodeBytes(aac).samples.size();
            ++index;
        }
        // The flag is set after the part was stored with real 660 Hz audio, so a player that
        // ignored it would be caught by the sample count and the pitch.
        store_->updatePart(id_, 1, [](RecordingPart& part) { part.audioUnavailable = true; });
        return playable;
    }

    std::set<std::string> temporaryNames() { return ScratchFolder::names(temporary_->path()); }

    // Removals run in the pool: waits (with a generous limit) until the temporary folder is
    // empty.
    bool temporariesGone() {
        // Uses the steady clock and not the FakeClock, since the pool's threads run in real time.
        // On timeout it answers false, so the caller's expectation fails instead of the test
        // hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!temporaryNames().empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Presses play and runs the main queue until the part files are written (or not).
    void play(const std::string& id) {
        player_->play(store_, id);
        // A failed assertion here leaves this helper, not the test that called it, so the test's
        // later lines still run. For a paused recording nothing is prepared and the wait ends at
        // once.
        ASSERT_TRUE(queue_->runUntil([&] { return !player_->isPreparing(); }));
    }

    // Runs the main queue until the playback ended on its own.
    void runToEnd() {
        // Waits in two stages: first for the output to close, which needs no queue, then for the
        // queued work that clears the directory. The closed flag stays set in the log, so a test
        // that plays a second time must clear it first or this wait passes too early.
        ASSERT_TRUE(log_->waitFor([&] { return log_->closed; }));
        ASSERT_TRUE(queue_->runUntil([&] { return !player_->directory(); }));
    }

    // Declared first because the temporary folder and the store take their paths from it during
    // construction, and it is destroyed last, after everything that uses those paths.
    ScratchFolder scratch_;
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<PrivateTempDir> temporary_;
    std::shared_ptr<RecordingStore> store_;
    std::shared_ptr<OutputLog> log_ = std::make_shared<OutputLog>();
    std::shared_ptr<RecordingPlayer> player_;
    std::string id_;
};

TEST_F(RecordingPlayerTest, PlaysTheStoredPartsBackToBackFromPrivateFilesThenRemovesThem) {
    const std::size_t playable = makeRecording();
    log_->allowance = 0;  // caught before the first sample, with the files in place
    play(id_);
    EXPECT_TRUE(player_->isPlaying().value());
    EXPECT_FALSE(player_->failed().value());
    ASSERT_TRUE(player_->directory());
    // Copied, because the player's own value becomes empty at the end of the playback and the path
    // is still needed to check that the folder is gone.
    const std::filesystem::path folder = *player_->directory();
    EXPECT_EQ(folder.parent_path(), temporary_->path());
    EXPECT_THAT(folder.filename().string(),
                testing::MatchesRegex("dovra-play-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                      "[0-9A-F]{12}"));
    EXPECT_EQ(ScratchFolder::mode(folder), 0700u);
    // The file names keep the stored index: the third part is part-2.m4a and is not renumbered,
    // and the part without audio gets no file.
    EXPECT_EQ(ScratchFolder::names(folder), (std::set<std::string>{"part-0.m4a", "part-2.m4a"}));
    for (const char* name : {"part-0.m4a", "part-2.m4a"}) {
        EXPECT_EQ(ScratchFolder::mode(folder / name), 0600u) << name;
    }
    // Makes sure the output really stands at its limit before the limit is lifted, so the checks
    // above were made before any sample was played.
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));

    log_->change([&] { log_->allowance = std::numeric_limits<std::size_t>::max(); });
    runToEnd();
    EXPECT_FALSE(player_->isPlaying().value());
    EXPECT_FALSE(player_->failed().value());
    EXPECT_TRUE(temporariesGone());
    EXPECT_FALSE(std::filesystem::exists(folder));

    // 440 Hz, then 880 Hz straight after, at the stored speed; 660 Hz never sounds.
    std::lock_guard guard(log_->mutex);
    const std::vector<std::int16_t>& played = log_->samples;
    EXPECT_NEAR(static_cast<double>(played.size()), static_cast<double>(playable), 1600);
    const std::span<const std::int16_t> all(played);
    // The two playable parts are equally long, so the midpoint of the samples is where the first
    // tone gives way to the second.
    const std::size_t half = all.size() / 2;
    // A tone crosses zero twice per cycle, so 440 Hz gives 880 crossings a second and 880 Hz gives
    // 1760. The 3 percent margin allows 880 ± 26.4, well clear of the 1320 that 660 Hz would give.
    EXPECT_NEAR(crossingsPerSecond(middleHalf(all.first(half))), 880, 880 * 0.03);
    EXPECT_NEAR(crossingsPerSecond(middleHalf(all.subspan(half, half))), 1760, 1760 * 0.03);
    // One opening for two parts: they share a single output.
    EXPECT_EQ(log_->opens, 1);
}

TEST_F(RecordingPlayerTest, PauseKeepsThePositionAndTheFilesAndPlayGoesOn) {
    const std::size_t playable = makeRecording();
    log_->allowance = 8000;
    play(id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    const std::filesystem::path folder = *player_->directory();

    player_->pause();
    EXPECT_FALSE(player_->isPlaying().value());
    // Lifted after the pause, so from here on it is the pause alone that holds the output back.
    log_->change([&] { log_->allowance = std::numeric_limits<std::size_t>::max(); });
    queue_->runUntilIdle();
    const std::size_t atPause = log_->count();
    // A lower bound and not an exact count, so samples that pass around the moment of the pause do
    // not fail the test.
    EXPECT_GE(atPause, 8000u);
    EXPECT_TRUE(std::filesystem::exists(folder / "part-0.m4a"));
    EXPECT_EQ(player_->directory(), folder);

    play(id_);
    EXPECT_TRUE(player_->isPlaying().value());
    EXPECT_EQ(player_->directory(), folder);  // nothing written again
    runToEnd();
    // Went on from the pause: the whole recording once, not again from its start.
    EXPECT_NEAR(static_cast<double>(log_->count()), static_cast<double>(playable), 1600);
    std::lock_guard guard(log_->mutex);
    // Exactly one pause and one resume reached the output; together with the single opening this
    // shows that the second press continued the same output.
    EXPECT_EQ(log_->pauses, (std::vector<bool>{true, false}));
    EXPECT_EQ(log_->opens, 1);
}

TEST_F(RecordingPlayerTest, RateWhilePausedStartsNothingAndAppliesOnceItPlays) {
    const std::size_t playable = makeRecording();
    log_->allowance = 8000;
    play(id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    player_->pause();
    log_->change([&] { log_->allowance = std::numeric_limits<std::size_t>::max(); });

    queue_->runUntilIdle();
    // Read after the queue has run idle, as this count is the base for the expected total below.
    const std::size_t atPause = log_->count();
    player_->setRate(2.0F);
    queue_->runUntilIdle();
    EXPECT_EQ(player_->rate().value(), 2.0F);
    EXPECT_FALSE(player_->isPlaying().value());
    {
        std::lock_guard guard(log_->mutex);
        EXPECT_TRUE(log_->paused);
        // A single entry means the rate change did not resume the output, not even for a moment.
        EXPECT_EQ(log_->pauses, (std::vector<bool>{true}));
    }

    play(id_);
    runToEnd();
    // Up to the pause at the normal speed, the rest twice as fast.
    const double expected =
        static_cast<double>(atPause) + (static_cast<double>(playable) - atPause) / 2;
    // For example, with 32000 playable samples and a pause at 8000, the expected total is 8000 +
    // 24000 / 2 = 20000.
    EXPECT_NEAR(static_cast<double>(log_->count()), expected, 1600);
}

TEST_F(RecordingPlayerTest, StopRemovesTheFilesAndTheNextPlayStartsAfreshFromTheBeginning) {
    const std::size_t playable = makeRecording();
    log_->allowance = 8000;
    play(id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    const std::filesystem::path first = *player_->directory();

    player_->stop();
    EXPECT_FALSE(player_->isPlaying().value());
    EXPECT_FALSE(player_->directory());
    EXPECT_TRUE(temporariesGone());

    // Clears what the first playback left in the log: old samples would be added to the second
    // count, and an old closed flag would let runToEnd return before the new playback ends.
    log_->change([&] {
        log_->samples.clear();
        log_->closed = false;
        log_->allowance = std::numeric_limits<std::size_t>::max();
    });
    play(id_);
    ASSERT_TRUE(player_->directory());
    EXPECT_NE(*player_->directory(), first);
    runToEnd();
    // The full count proves the fresh start; going on from the stop would leave out the 8000 or so
    // samples already played.
    EXPECT_NEAR(static_cast<double>(log_->count()), static_cast<double>(playable), 1600);
}

TEST_F(RecordingPlayerTest, NothingToPlaySetsFailedAndLeavesNoFolderUntilAudioIsFound) {
    // A way to end up with nothing to play: make prepares the store as needed and answers the id
    // to press play on.
    struct Case {
        const char* name;
        std::function<std::string(RecordingStore&)> make;
    };
    const std::vector<Case> cases{
        {"no such recording", [](RecordingStore&) { return std::string("0123-abcd"); }},
        {"no parts",
         [](RecordingStore& store) {
             return store
                 .create("empty", RecordingSource::recording, std::nullopt, RecordingState::ready)
                 .id;
         }},
        {"audio removed",
         [](RecordingStore& store) {
             const std::string id = store
                                        .create("gone", RecordingSource::recording, std::nullopt,
                                                RecordingState::ready)
                                        .id;
             store.appendPart(id, AACEncoder::encode(test::tone(0.5, 440, 8000), 0), 0, 500);
             // The recording stays in the store and only loses its audio, unlike the first case,
             // where the id was never stored.
             store.removeAudio(id);
             return id;
         }},
    };
    // Sets id_ to a recording with audio, which is played after each failure below.
    makeRecording();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        play(c.make(*store_));
        EXPECT_TRUE(player_->failed().value());
        EXPECT_FALSE(player_->isPlaying().value());
        EXPECT_FALSE(player_->directory());
        // Checked directly, without waiting for a removal: no folder may be left once the
        // preparation has ended.
        EXPECT_THAT(temporaryNames(), testing::IsEmpty());

        // A later preparation that finds audio plays and clears the notice.
        log_->change([&] { log_->closed = false; });
        play(id_);
        EXPECT_FALSE(player_->failed().value());
        EXPECT_TRUE(player_->isPlaying().value());
        runToEnd();
    }
    // Each case makes one failed and one successful press, so three openings for three cases mean
    // that the failed presses opened no output.
    EXPECT_EQ(log_->opens, static_cast<int>(cases.size()));
}

TEST_F(RecordingPlayerTest, AnOutputThatCannotOpenFailsAndLeavesNoFiles) {
    makeRecording();
    // Set before the press, since the output is created and opened as part of it. The recording
    // itself is playable, so the failure can come from nothing but the output.
    log_->failOpen = true;
    play(id_);
    EXPECT_TRUE(player_->failed().value());
    EXPECT_FALSE(player_->isPlaying().value());
    EXPECT_TRUE(temporariesGone());
}

// The preparation's work cannot start (no thread): the press ends as a failed play, not as one
// that stays preparing.
TEST_F(RecordingPlayerTest, APreparationThatCannotStartEndsAsAFailedPlay) {
    makeRecording();
    // A pool whose thread starter throws the error that std::thread itself raises when the system
    // has no thread to give.
    auto noThreads =
        std::make_shared<ThreadPool>(std::chrono::seconds(10), [](std::function<void()>) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    // A separate player is needed because the fixture's one is already bound to a pool that works.
    auto player = RecordingPlayer::create(
        queue_, noThreads, temporary_, [log = log_] { return std::make_unique<FakeOutput>(log); });
    player->play(store_, id_);
    ASSERT_TRUE(queue_->runUntil([&] { return !player->isPreparing(); }));
    EXPECT_TRUE(player->failed().value());
    EXPECT_FALSE(player->isPlaying().value());
    EXPECT_THAT(temporaryNames(), testing::IsEmpty());
}

// A press for another recording while one is prepared, or being prepared, plays the new one.
TEST_F(RecordingPlayerTest, PlayForAnotherRecordingPreparesThatOne) {
    makeRecording();
    const std::string first = id_;
    const std::string second =
        store_->create("other", RecordingSource::recording, std::nullopt, RecordingState::ready).id;
    store_->appendPart(second, AACEncoder::encode(test::tone(0.5, 440, 8000), 0), 0, 500);
    // Holds the output before its first sample, so the first recording cannot end by itself before
    // the second press.
    log_->allowance = 0;
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "after the preparation" : "during the preparation");
        // Calls the player directly, because the fixture's play would run the queue until the
        // preparation is over and the first pass needs the press to come during it.
        player_->play(store_, first);
        if (prepared) ASSERT_TRUE(queue_->runUntil([&] { return !player_->isPreparing(); }));
        play(second);
        ASSERT_TRUE(player_->directory());
        // The file list tells the recordings apart: the first would leave part-0.m4a and
        // part-2.m4a, the second has one part.
        EXPECT_EQ(ScratchFolder::names(*player_->directory()), std::set<std::string>{"part-0.m4a"});
        EXPECT_TRUE(player_->isPlaying().value());
        player_->stop();
        EXPECT_TRUE(temporariesGone());
    }
}

TEST_F(RecordingPlayerTest, ReleasingThePlayerWhilePausedRemovesItsFolder) {
    makeRecording();
    log_->allowance = 8000;
    play(id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    player_->pause();
    // The allowance is still 8000 here, so the release has to end a playback whose output is both
    // paused and at its limit.
    player_.reset();
    // Comes before the queue is run again, so the removal must not depend on the main queue.
    EXPECT_TRUE(temporariesGone());
    queue_->runUntilIdle();
    player_ = RecordingPlayer::create(queue_, pool_, temporary_);  // for the fixture's end
}

}  // namespace
}  // namespace dovra
