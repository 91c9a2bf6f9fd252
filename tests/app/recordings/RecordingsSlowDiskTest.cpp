// The recordings model and player on a slow disk: every flush of an atomic write sleeps, and
// the main queue's turns are timed. An import, a take's save and a play keep the main thread
// free, and a stop of the work during a write keeps the take whole.

#include "RecordingsModelFixture.hpp"

#include "foundation/ThreadPool.hpp"
#include "platform/PcmBuffer.hpp"
#include "recordings/RecordingPlayer.hpp"
#include "tests/app/recordings/FakeAudioOutput.hpp"
#include "tests/support/MainQueueWatchdog.hpp"

#include <chrono>
#include <filesystem>
#include <functional>

namespace dovra::test {
namespace {

using ::testing::IsEmpty;
using ::testing::Lt;

constexpr std::chrono::milliseconds kFlush(200);

class RecordingsSlowDiskTest : public RecordingsModelFixture {
public:
    std::shared_ptr<MainQueue> modelQueue() override { return dog; }

    // Runs `press` as one turn of the main thread, then the queue until `done` holds.
    void timed(const std::function<void()>& press, const std::function<bool()>& done) {
        {
            auto turn = dog->turn();
            press();
        }
        ASSERT_TRUE(drive(done));
    }

    // Files of atomic writes that never went through, anywhere in the account's recordings.
    std::vector<std::string> partialFiles() {
        std::vector<std::string> found;
        if (!std::filesystem::exists(store().root())) return found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(store().root())) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) found.push_back(name);
        }
        return found;
    }

    std::shared_ptr<MainQueueWatchdog> dog = std::make_shared<MainQueueWatchdog>(queue);
};

TEST_F(RecordingsSlowDiskTest, AnImportATakesSaveAndAPlayLeaveTheWritesToThePool) {
    SlowDisk disk(dog, kFlush);

    // The import: copied, stored and transcribed.
    const std::filesystem::path picked = scratch / "standup.wav";
    writeWav(picked, Take().silence(0.3).speech().silence(0.3).samples);
    dog->reset();
    timed([&] { model->importFile(picked); }, [&] { return !model->hasWork(); });
    EXPECT_THAT(dog->longestSleep(), Lt(kFlush));
    EXPECT_GT(disk.flushes(), 0);
    EXPECT_EQ(disk.flushesOnMain(), 0);
    ASSERT_EQ(stored().size(), 1u);
    const std::string imported = stored().front().id;
    EXPECT_EQ(store().load(imported)->state, RecordingState::ready);
    EXPECT_EQ(model->rows().value(), stored());

    // The take: written, stored and transcribed after the stop.
    startCapture();
    play(meeting());
    const int before = disk.flushes();
    dog->reset();
    timed([&] { model->stopRecording(); }, [&] { return !model->hasWork(); });
    EXPECT_THAT(dog->longestSleep(), Lt(kFlush));
    EXPECT_GT(disk.flushes(), before);
    EXPECT_EQ(disk.flushesOnMain(), 0);
    ASSERT_EQ(stored().size(), 2u);
    const RecordingSummary take =
        stored().front().id == imported ? stored().back() : stored().front();
    EXPECT_EQ(take.source, RecordingSource::recording);
    EXPECT_EQ(take.state, RecordingState::ready);
    EXPECT_FALSE(store().load(take.id)->parts.empty());
    EXPECT_THAT(temporaries("dovra-rec-"), IsEmpty());

    // The play: the take's parts decrypted and written for the output, then played to the end.
    auto log = std::make_shared<OutputLog>();
    auto player = RecordingPlayer::create(dog, pool, temp,
                                          [log] { return std::make_unique<FakeOutput>(log); });
    const int beforePlay = disk.flushes();
    dog->reset();
    timed([&] { player->play(account->recordings(), take.id); },
          [&] { return !player->isPreparing(); });
    EXPECT_TRUE(player->isPlaying().value());
    ASSERT_TRUE(log->waitFor([&] { return log->closed; }));
    ASSERT_TRUE(until([&] { return !player->directory(); }));
    EXPECT_THAT(dog->longestSleep(), Lt(kFlush));
    EXPECT_GT(disk.flushes(), beforePlay);
    EXPECT_EQ(disk.flushesOnMain(), 0);
    EXPECT_FALSE(player->failed().value());
    EXPECT_GT(log->count(), static_cast<std::size_t>(kSpeechSampleRate));  // seconds of it
}

// The list's and the detail's acts leave their writes to the pool as well: each press is one
// short turn of the main thread, and the screen's state follows once the pool is done.
TEST_F(RecordingsSlowDiskTest, TheListsAndTheDetailsActsLeaveTheWritesToThePool) {
    const Recording made =
        store().create("Weekly", RecordingSource::imported, std::nullopt, RecordingState::ready);
    store().appendPart(made.id, Bytes(4096, 1), 0, 1000);
    // Made behind the model's back: it lists the recording once it reads the store again.
    model->reload();
    ASSERT_TRUE(listed());
    SlowDisk disk(dog, kFlush);
    struct Case {
        const char* name;
        std::function<MainTaskHandle()> press;
        std::function<bool()> done;
    };
    const std::vector<Case> cases = {
        {"saving a transcript",
         [&] { return MainTaskHandle(model->saveTranscript(made.id, "we agreed")); },
         [&] { return store().load(made.id)->transcript == "we agreed"; }},
        {"processing again", [&] { return MainTaskHandle(model->processAgain(made.id)); },
         [] { return true; }},
        {"dismissing a job", [&] { return MainTaskHandle(model->dismissJob(made.id)); },
         [] { return true; }},
        {"removing the audio", [&] { return MainTaskHandle(model->deleteAudio(made.id)); },
         [&] { return store().load(made.id)->audioExpired; }},
        {"deleting the recording", [&] { return MainTaskHandle(model->deleteRecording(made.id)); },
         [&] { return !store().load(made.id).has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dog->reset();
        MainTaskHandle change;
        timed([&] { change = c.press(); }, [&] { return change.isDone(); });
        EXPECT_TRUE(c.done());
        ASSERT_TRUE(listed());
        EXPECT_FALSE(model->changing().value());
        EXPECT_THAT(dog->longestSleep(), Lt(kFlush));
        EXPECT_EQ(disk.flushesOnMain(), 0);
    }
    EXPECT_GT(disk.flushes(), 0);
    EXPECT_THAT(sync->changed, ::testing::ElementsAre(made.id));
    EXPECT_THAT(sync->audioDeleted, ::testing::ElementsAre(made.id));
    EXPECT_THAT(sync->deleted, ::testing::ElementsAre(made.id));
}

// A stop of the work while the audio is being written: a take is kept whole (its parts stored,
// left failed as cancelled); an import is removed unless its audio was all stored by then, when
// it is kept the same way. No half-written file stays either way.
TEST_F(RecordingsSlowDiskTest, AStopDuringTheWritesKeepsTheTakeAndLeavesNoPartialFile) {
    SlowDisk disk(dog, kFlush);
    enum class When { atTheStart, inTheRecordsWrite, inAPartsWrite };
    struct Case {
        const char* name;
        RecordingSource source;
        When when;
    };
    const std::vector<Case> cases = {
        {"take, at the stop", RecordingSource::recording, When::atTheStart},
        {"take, writing its record", RecordingSource::recording, When::inTheRecordsWrite},
        {"take, writing a part", RecordingSource::recording, When::inAPartsWrite},
        {"import, at the start", RecordingSource::imported, When::atTheStart},
        {"import, writing its record", RecordingSource::imported, When::inTheRecordsWrite},
        {"import, writing a part", RecordingSource::imported, When::inAPartsWrite},
    };
    const std::filesystem::path picked = scratch / "import.wav";
    writeWav(picked, meeting().samples);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = disk.flushes();
        if (c.source == RecordingSource::recording) {
            startCapture();
            play(meeting());
            model->stopRecording();
        } else {
            model->importFile(picked);
        }
        if (c.when == When::inTheRecordsWrite) {
            ASSERT_TRUE(drive([&] { return disk.flushes() > before; }));
        } else if (c.when == When::inAPartsWrite) {
            // The record is made (the row is busy) before the parts are written.
            ASSERT_TRUE(drive([&] { return model->busyID().value().has_value(); }));
            const int made = disk.flushes();
            ASSERT_TRUE(drive([&] { return disk.flushes() > made; }));
        }
        model->cancelWork();
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->message().value(), std::nullopt);
        EXPECT_THAT(partialFiles(), IsEmpty());
        EXPECT_THAT(temporaries("dovra-rec-"), IsEmpty());
        EXPECT_THAT(temporaries("dovra-import-"), IsEmpty());
        EXPECT_FALSE(lease.isTaken());
        if (c.source == RecordingSource::recording || !stored().empty()) {
            const Recording kept = only();
            EXPECT_EQ(kept.source, c.source);
            EXPECT_FALSE(kept.parts.empty());
            for (int index = 0; index < static_cast<int>(kept.parts.size()); ++index) {
                EXPECT_TRUE(store().partAudio(kept.id, index).has_value()) << index;
            }
            EXPECT_EQ(kept.state, RecordingState::failed);
            EXPECT_EQ(kept.lastError, "cancelled");
            EXPECT_FALSE(kept.job);
            EXPECT_TRUE(ended(model->deleteRecording(kept.id)));
        }
        ASSERT_TRUE(listed());
    }
}

}  // namespace
}  // namespace dovra::test
