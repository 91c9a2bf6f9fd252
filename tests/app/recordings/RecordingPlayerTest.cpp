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
#include <vector>

#include "audio/AACEncoder.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/AudioOutput.hpp"
#include "storage/SecureBox.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::crossingsPerSecond;
using test::middleHalf;

using test::ScratchFolder;

// What the fake outputs were given, shared with the test. Like a sound server, a paused output
// takes nothing more until it plays again; `allowance` holds writes back beyond a number of
// samples, so a test can catch playback part way.
struct OutputLog {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<std::int16_t> samples;
    std::vector<bool> pauses;  // every setPaused, in order
    std::size_t allowance = std::numeric_limits<std::size_t>::max();
    bool paused = false;
    bool waiting = false;  // a write is held back
    bool closed = false;
    bool failOpen = false;
    int opens = 0;

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), condition);
    }
    template <typename Change>
    void change(Change change) {
        {
            std::lock_guard guard(mutex);
            change();
        }
        changed.notify_all();
    }
    std::size_t count() {
        std::lock_guard guard(mutex);
        return samples.size();
    }
};

class FakeOutput final : public AudioOutput {
public:
    explicit FakeOutput(std::shared_ptr<OutputLog> log) : log_(std::move(log)) {}

    void open(int sampleRate, int channels) override {
        std::lock_guard guard(log_->mutex);
        ++log_->opens;
        if (log_->failOpen) throw AudioOutputError("no server");
        EXPECT_EQ(sampleRate, 16000);
        EXPECT_EQ(channels, 1);
    }
    bool write(std::span<const std::int16_t> samples, std::stop_token stop) override {
        std::unique_lock lock(log_->mutex);
        const auto free = [&] { return !log_->paused && log_->samples.size() < log_->allowance; };
        if (!free()) {
            log_->waiting = true;
            log_->changed.notify_all();
            const bool released = log_->changed.wait(lock, stop, free);
            log_->waiting = false;
            if (!released) return false;
        }
        log_->samples.insert(log_->samples.end(), samples.begin(), samples.end());
        log_->changed.notify_all();
        return true;
    }
    bool drain(std::stop_token stop) override {
        std::unique_lock lock(log_->mutex);
        return log_->changed.wait(lock, stop, [&] { return !log_->paused; });
    }
    void setPaused(bool paused) override {
        log_->change([&] {
            log_->paused = paused;
            log_->pauses.push_back(paused);
        });
    }
    void close() override {
        log_->change([&] { log_->closed = true; });
    }

private:
    std::shared_ptr<OutputLog> log_;
};

class RecordingPlayerTest : public ::testing::Test {
protected:
    RecordingPlayerTest()
        : temporary_(std::make_shared<PrivateTempDir>(scratch_ / "dovra-voice")),
          store_(scratch_ / "account", std::make_shared<SecureBox>(Bytes(SecureBox::keySize, 5)),
                 std::make_shared<FakeClock>()) {
        player_ = RecordingPlayer::create(
            queue_, temporary_, [log = log_] { return std::make_unique<FakeOutput>(log); });
    }

    ~RecordingPlayerTest() override {
        log_->change([&] {
            log_->paused = false;
            log_->allowance = std::numeric_limits<std::size_t>::max();
        });
        player_.reset();
        queue_->runUntilIdle();
    }

    // A recording of three one-second parts (440, 660 and 880 Hz) whose second has no audio;
    // answers how many samples parts 0 and 2 decode to.
    std::size_t makeRecording() {
        id_ =
            store_
                .create("meeting", RecordingSource::recording, std::nullopt, RecordingState::ready)
                .id;
        std::size_t playable = 0;
        int index = 0;
        for (double hz : {440.0, 660.0, 880.0}) {
            const Bytes aac = AACEncoder::encode(test::tone(1.0, hz, 8000), 0);
            store_.appendPart(id_, aac, index * 1000, 1000);
            if (index != 1) playable += AudioDecoder::decodeBytes(aac).samples.size();
            ++index;
        }
        store_.updatePart(id_, 1, [](RecordingPart& part) { part.audioUnavailable = true; });
        return playable;
    }

    std::set<std::string> temporaryNames() { return ScratchFolder::names(temporary_->path()); }

    // Runs the main queue until the playback ended on its own.
    void runToEnd() {
        ASSERT_TRUE(log_->waitFor([&] { return log_->closed; }));
        ASSERT_TRUE(queue_->runUntil([&] { return !player_->directory(); }));
    }

    ScratchFolder scratch_;
    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    std::shared_ptr<PrivateTempDir> temporary_;
    RecordingStore store_;
    std::shared_ptr<OutputLog> log_ = std::make_shared<OutputLog>();
    std::shared_ptr<RecordingPlayer> player_;
    std::string id_;
};

TEST_F(RecordingPlayerTest, PlaysTheStoredPartsBackToBackFromPrivateFilesThenRemovesThem) {
    const std::size_t playable = makeRecording();
    log_->allowance = 0;  // caught before the first sample, with the files in place
    player_->play(store_, id_);
    EXPECT_TRUE(player_->isPlaying().value());
    EXPECT_FALSE(player_->failed().value());
    ASSERT_TRUE(player_->directory());
    const std::filesystem::path folder = *player_->directory();
    EXPECT_EQ(folder.parent_path(), temporary_->path());
    EXPECT_THAT(folder.filename().string(),
                testing::MatchesRegex("dovra-play-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                      "[0-9A-F]{12}"));
    EXPECT_EQ(ScratchFolder::mode(folder), 0700u);
    EXPECT_EQ(ScratchFolder::names(folder), (std::set<std::string>{"part-0.m4a", "part-2.m4a"}));
    for (const char* name : {"part-0.m4a", "part-2.m4a"}) {
        EXPECT_EQ(ScratchFolder::mode(folder / name), 0600u) << name;
    }
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));

    log_->change([&] { log_->allowance = std::numeric_limits<std::size_t>::max(); });
    runToEnd();
    EXPECT_FALSE(player_->isPlaying().value());
    EXPECT_FALSE(player_->failed().value());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_THAT(temporaryNames(), testing::IsEmpty());

    // 440 Hz, then 880 Hz straight after, at the stored speed; 660 Hz never sounds.
    std::lock_guard guard(log_->mutex);
    const std::vector<std::int16_t>& played = log_->samples;
    EXPECT_NEAR(static_cast<double>(played.size()), static_cast<double>(playable), 1600);
    const std::span<const std::int16_t> all(played);
    const std::size_t half = all.size() / 2;
    EXPECT_NEAR(crossingsPerSecond(middleHalf(all.first(half))), 880, 880 * 0.03);
    EXPECT_NEAR(crossingsPerSecond(middleHalf(all.subspan(half, half))), 1760, 1760 * 0.03);
    EXPECT_EQ(log_->opens, 1);
}

TEST_F(RecordingPlayerTest, PauseKeepsThePositionAndTheFilesAndPlayGoesOn) {
    const std::size_t playable = makeRecording();
    log_->allowance = 8000;
    player_->play(store_, id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    const std::filesystem::path folder = *player_->directory();

    player_->pause();
    EXPECT_FALSE(player_->isPlaying().value());
    log_->change([&] { log_->allowance = std::numeric_limits<std::size_t>::max(); });
    queue_->runUntilIdle();
    const std::size_t atPause = log_->count();
    EXPECT_GE(atPause, 8000u);
    EXPECT_TRUE(std::filesystem::exists(folder / "part-0.m4a"));
    EXPECT_EQ(player_->directory(), folder);

    player_->play(store_, id_);
    EXPECT_TRUE(player_->isPlaying().value());
    EXPECT_EQ(player_->directory(), folder);  // nothing written again
    runToEnd();
    // Went on from the pause: the whole recording once, not again from its start.
    EXPECT_NEAR(static_cast<double>(log_->count()), static_cast<double>(playable), 1600);
    std::lock_guard guard(log_->mutex);
    EXPECT_EQ(log_->pauses, (std::vector<bool>{true, false}));
    EXPECT_EQ(log_->opens, 1);
}

TEST_F(RecordingPlayerTest, RateWhilePausedStartsNothingAndAppliesOnceItPlays) {
    const std::size_t playable = makeRecording();
    log_->allowance = 8000;
    player_->play(store_, id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    player_->pause();
    log_->change([&] { log_->allowance = std::numeric_limits<std::size_t>::max(); });

    queue_->runUntilIdle();
    const std::size_t atPause = log_->count();
    player_->setRate(2.0F);
    queue_->runUntilIdle();
    EXPECT_EQ(player_->rate().value(), 2.0F);
    EXPECT_FALSE(player_->isPlaying().value());
    {
        std::lock_guard guard(log_->mutex);
        EXPECT_TRUE(log_->paused);
        EXPECT_EQ(log_->pauses, (std::vector<bool>{true}));
    }

    player_->play(store_, id_);
    runToEnd();
    // Up to the pause at the normal speed, the rest twice as fast.
    const double expected =
        static_cast<double>(atPause) + (static_cast<double>(playable) - atPause) / 2;
    EXPECT_NEAR(static_cast<double>(log_->count()), expected, 1600);
}

TEST_F(RecordingPlayerTest, StopRemovesTheFilesAndTheNextPlayStartsAfreshFromTheBeginning) {
    const std::size_t playable = makeRecording();
    log_->allowance = 8000;
    player_->play(store_, id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    const std::filesystem::path first = *player_->directory();

    player_->stop();
    EXPECT_FALSE(player_->isPlaying().value());
    EXPECT_FALSE(player_->directory());
    EXPECT_THAT(temporaryNames(), testing::IsEmpty());

    log_->change([&] {
        log_->samples.clear();
        log_->closed = false;
        log_->allowance = std::numeric_limits<std::size_t>::max();
    });
    player_->play(store_, id_);
    ASSERT_TRUE(player_->directory());
    EXPECT_NE(*player_->directory(), first);
    runToEnd();
    EXPECT_NEAR(static_cast<double>(log_->count()), static_cast<double>(playable), 1600);
}

TEST_F(RecordingPlayerTest, NothingToPlaySetsFailedAndLeavesNoFolderUntilAudioIsFound) {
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
             store.removeAudio(id);
             return id;
         }},
    };
    makeRecording();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player_->play(store_, c.make(store_));
        EXPECT_TRUE(player_->failed().value());
        EXPECT_FALSE(player_->isPlaying().value());
        EXPECT_FALSE(player_->directory());
        EXPECT_THAT(temporaryNames(), testing::IsEmpty());

        // A later preparation that finds audio plays and clears the notice.
        log_->change([&] { log_->closed = false; });
        player_->play(store_, id_);
        EXPECT_FALSE(player_->failed().value());
        EXPECT_TRUE(player_->isPlaying().value());
        runToEnd();
    }
    EXPECT_EQ(log_->opens, static_cast<int>(cases.size()));
}

TEST_F(RecordingPlayerTest, AnOutputThatCannotOpenFailsAndLeavesNoFiles) {
    makeRecording();
    log_->failOpen = true;
    player_->play(store_, id_);
    EXPECT_TRUE(player_->failed().value());
    EXPECT_FALSE(player_->isPlaying().value());
    EXPECT_THAT(temporaryNames(), testing::IsEmpty());
}

TEST_F(RecordingPlayerTest, ReleasingThePlayerWhilePausedRemovesItsFolder) {
    makeRecording();
    log_->allowance = 8000;
    player_->play(store_, id_);
    ASSERT_TRUE(log_->waitFor([&] { return log_->waiting; }));
    player_->pause();
    player_.reset();
    EXPECT_THAT(temporaryNames(), testing::IsEmpty());
    queue_->runUntilIdle();
    player_ = RecordingPlayer::create(queue_, temporary_);  // for the fixture's end
}

}  // namespace
}  // namespace dovra
