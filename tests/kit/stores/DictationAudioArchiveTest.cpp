/*
 * Drives an archive that seals recorded audio with a SecureBox, one file per id, in a folder that
 * first appears when archiving is switched on. The on state is a flag file inside that folder, so
 * anything that takes the folder away switches archiving off as well. The tests act through the
 * archive and then look at the folder itself, which shows what was really written or left alone.
 * One test holds a save in the middle of its work to check what other calls do to it.
 */
#include "stores/DictationAudioArchive.hpp"

#include "storage/HexDigest.hpp"
#include "storage/SecureBox.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace dovra {
namespace {

using test::ScratchFolder;

class DictationAudioArchiveTest : public ::testing::Test {
protected:
    // Declared first because members are built in this order, and archive_ takes both the box and
    // the folder path.
    std::shared_ptr<SecureBox> box_ = std::make_shared<SecureBox>(randomBytes(32));
    ScratchFolder scratch_;
    // Only a path: the folder is left uncreated, which the first test depends on.
    std::filesystem::path folder_ = scratch_ / "dictation-audio";
    DictationAudioArchive archive_{folder_, box_};
    // Starts with a zero byte and holds more, so code that treated the audio as a C string would
    // lose it at once.
    const Bytes audio_ = {0x00, 0x00, 0x00, 0x1c, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 0x00};

    // A missing folder counts as empty here, so tests can compare names without first checking
    // that the folder is there.
    std::set<std::string> namesOnDisk() const {
        return std::filesystem::exists(folder_) ? ScratchFolder::names(folder_)
                                                : std::set<std::string>{};
    }
};

TEST(DictationAudioArchiveNames, PlainIdsNameTheirFilesAndOthersTheirDigest) {
    // 96 and 97 sit on either side of the longest id that may serve as a file name.
    const std::string plain96(96, 'a');
    const std::string plain97(97, 'a');
    struct Case {
        std::string id;
        bool plain;
    } cases[] = {
        {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
        {"A_z-0", true},
        {"x", true},
        {plain96, true},
        {plain97, false},
        {"entry.1", false},
        {"synced:mac", false},
        {"two words", false},
        {"caf\u00E9", false},
        {"", false},
        {"line\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // An id is plain when it has 1 to 96 ASCII letters, digits, '-' or '_'. Anything else,
        // such as a dot, a colon or the empty id, is replaced by its digest, so no separator or
        // line break reaches the file name.
        const std::string expected = (c.plain ? c.id : hexDigest(c.id)) + ".sealed";
        EXPECT_EQ(DictationAudioArchive::fileName(c.id), expected);
        if (!c.plain) {
            // 64 hex digits of the digest plus the 7 characters of ".sealed", whatever the length
            // of the id.
            EXPECT_EQ(expected.size(), 64u + 7u);
        }
    }
}

TEST_F(DictationAudioArchiveTest, NothingOnDiskUntilSwitchedOnAndSavesOnlyWhileOn) {
    EXPECT_FALSE(std::filesystem::exists(folder_));
    EXPECT_FALSE(archive_.isEnabled());
    // A refused save must not create the folder as a side effect; the next check would catch that.
    EXPECT_FALSE(archive_.save(audio_, "e1"));
    EXPECT_FALSE(std::filesystem::exists(folder_));

    archive_.setEnabled(true);
    EXPECT_TRUE(archive_.isEnabled());
    EXPECT_EQ(ScratchFolder::read(folder_ / "enabled.flag"), "1");
    ASSERT_TRUE(archive_.save(audio_, "e1"));
    ASSERT_TRUE(archive_.save(audio_, "odd id"));

    // Sealed under the box, no wrapper; the odd id lives under its digest.
    Bytes onDisk = bytesOf(ScratchFolder::read(folder_ / "e1.sealed"));
    // Opening the raw file with the same box must give the audio back, so a header added around
    // the sealed bytes would break this.
    EXPECT_EQ(box_->open(onDisk), audio_);
    EXPECT_EQ(namesOnDisk(), (std::set<std::string>{"enabled.flag", "e1.sealed",
                                                    hexDigest(std::string("odd id")) + ".sealed"}));
    // Callers pass the original id; the mapping to a digest name stays inside the archive.
    EXPECT_TRUE(archive_.hasAudio("odd id"));
    EXPECT_EQ(archive_.load("odd id"), audio_);

    // Switched off: no new audio, but what was kept stays playable.
    archive_.setEnabled(false);
    EXPECT_FALSE(archive_.isEnabled());
    EXPECT_FALSE(archive_.save(audio_, "e2"));
    EXPECT_FALSE(archive_.hasAudio("e2"));
    EXPECT_EQ(archive_.load("e1"), audio_);
    archive_.setEnabled(false);  // off again: a missing flag is fine
}

// Both ends of the allowed size are tried with their neighbours: 0 is refused, 1 and maxAudioBytes
// are written, maxAudioBytes + 1 is refused.
TEST_F(DictationAudioArchiveTest, AcceptsAudioFromOneByteUpToTheLimit) {
    archive_.setEnabled(true);
    struct Case {
        std::size_t size;
        bool written;
    } cases[] = {
        {0, false},
        {1, true},
        {DictationAudioArchive::maxAudioBytes, true},
        {DictationAudioArchive::maxAudioBytes + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string id = "size-" + std::to_string(c.size);
        Bytes audio(c.size, 0x5a);
        EXPECT_EQ(archive_.save(audio, id), c.written);
        EXPECT_EQ(archive_.hasAudio(id), c.written);
        if (c.written) {
            EXPECT_EQ(archive_.load(id)->size(), c.size);
        }
    }
}

TEST_F(DictationAudioArchiveTest, AFileThatDoesNotOpenIsNoAudio) {
    archive_.setEnabled(true);
    ASSERT_TRUE(archive_.save(audio_, "e1"));
    std::string sealed = ScratchFolder::read(folder_ / "e1.sealed");
    // One flipped bit in the middle is enough: the box has to refuse the whole file instead of
    // handing back slightly wrong audio.
    sealed[sealed.size() / 2] ^= 0x01;
    ScratchFolder::write(folder_ / "e1.sealed", sealed);

    // hasAudio goes by the file being there, not by whether it opens, so a true answer is no
    // promise that load will succeed.
    EXPECT_TRUE(archive_.hasAudio("e1"));
    EXPECT_EQ(archive_.load("e1"), std::nullopt);
    EXPECT_EQ(archive_.load("never"), std::nullopt);
}

// A save that noted its generation before a switch, a delete-all, a folder removal or a close
// must not land, even when archiving is on again by the time its seal ends.
TEST_F(DictationAudioArchiveTest, ASaveOvertakenWhileSealingWritesNothing) {
    struct Case {
        const char* name;
        // Runs while the save is held. Each step has to outdate that save, even setEnabled(true)
        // on an archive that is on already.
        std::function<void(DictationAudioArchive&)> meanwhile;
    } cases[] = {
        {"off", [](DictationAudioArchive& a) { a.setEnabled(false); }},
        {"off then on",
         [](DictationAudioArchive& a) {
             a.setEnabled(false);
             a.setEnabled(true);
         }},
        {"on again", [](DictationAudioArchive& a) { a.setEnabled(true); }},
        {"delete all", [](DictationAudioArchive& a) { a.deleteAll(); }},
        {"remove folder then on",
         [](DictationAudioArchive& a) {
             a.removeFolder();
             a.setEnabled(true);
         }},
        {"close", [](DictationAudioArchive& a) { a.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder and archive, because a closed archive cannot be switched
        // on again for the next case.
        ScratchFolder scratch;
        DictationAudioArchive archive(scratch / "dictation-audio", box_);
        archive.setEnabled(true);

        std::promise<void> sealing;
        std::promise<void> proceed;
        // A shared_future can be copied, and so can the hook that captures it; a plain future
        // would make the lambda move-only.
        std::shared_future<void> proceedSignal = proceed.get_future().share();
        // Runs on the saving thread. A promise can be set only once, so the hook is taken out
        // again before the second save below.
        archive.setBeforeSealHookForTesting([&sealing, proceedSignal] {
            sealing.set_value();
            proceedSignal.wait();
        });

        std::future<bool> saved =
            std::async(std::launch::async, [&] { return archive.save(audio_, "late"); });
        // Waiting for this signal makes sure the save has passed its first checks and reached the
        // seal; otherwise the step below might simply come before it.
        ASSERT_EQ(sealing.get_future().wait_for(std::chrono::seconds(30)),
                  std::future_status::ready);
        // The save is still blocked here and is let go only afterwards, so none of these calls may
        // wait for a running save, or the test would hang.
        c.meanwhile(archive);
        proceed.set_value();

        // get() waits for the save to finish, so the hasAudio check after it sees the final state.
        EXPECT_FALSE(saved.get());
        EXPECT_FALSE(archive.hasAudio("late"));

        // Undisturbed, the next save of an enabled archive is written again.
        archive.setBeforeSealHookForTesting({});
        // False after "off" and "close"; the other four cases leave the archive on.
        if (archive.isEnabled()) {
            EXPECT_TRUE(archive.save(audio_, "next"));
        }
    }
}

TEST_F(DictationAudioArchiveTest, DeleteAllKeepsArchivingOnButRemoveFolderSwitchesItOff) {
    archive_.setEnabled(true);
    ASSERT_TRUE(archive_.save(audio_, "e1"));
    // A file the archive did not write: deleteAll has to leave it, while removeFolder takes it
    // along with the folder.
    ScratchFolder::write(folder_ / "notes.txt", "kept");

    archive_.deleteAll();
    EXPECT_EQ(namesOnDisk(), (std::set<std::string>{"enabled.flag", "notes.txt"}));
    EXPECT_TRUE(archive_.save(audio_, "e2"));

    archive_.removeFolder();
    EXPECT_FALSE(std::filesystem::exists(folder_));
    EXPECT_FALSE(archive_.isEnabled());
    EXPECT_FALSE(archive_.save(audio_, "e3"));
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

TEST_F(DictationAudioArchiveTest, PruneKeepsOnlyTheNamedAudio) {
    archive_.setEnabled(true);
    for (const char* id : {"a", "b", "c:d"}) ASSERT_TRUE(archive_.save(audio_, id));
    ScratchFolder::write(folder_ / "notes.txt", "kept");

    // The list holds ids, not file names, so "c:d" must be matched through its digest. An id
    // without audio is ignored.
    archive_.prune({"b", "c:d", "not-archived"});
    EXPECT_EQ(namesOnDisk(), (std::set<std::string>{"enabled.flag", "notes.txt", "b.sealed",
                                                    hexDigest(std::string("c:d")) + ".sealed"}));

    // An empty list means keep no audio; the flag is not audio and stays, so archiving remains on.
    archive_.prune({});
    EXPECT_EQ(namesOnDisk(), (std::set<std::string>{"enabled.flag", "notes.txt"}));
    EXPECT_TRUE(archive_.isEnabled());

    DictationAudioArchive(scratch_ / "missing", box_).prune({});  // nothing to list, no error
}

TEST_F(DictationAudioArchiveTest, CloseRemovesEverythingAndRefusesFromThenOn) {
    archive_.setEnabled(true);
    ASSERT_TRUE(archive_.save(audio_, "e1"));

    archive_.close();
    EXPECT_FALSE(std::filesystem::exists(folder_));
    EXPECT_FALSE(archive_.isEnabled());
    // After close, switching on is ignored without an error and must not bring the folder back.
    archive_.setEnabled(true);
    EXPECT_FALSE(std::filesystem::exists(folder_));
    EXPECT_FALSE(archive_.save(audio_, "e2"));
    EXPECT_FALSE(std::filesystem::exists(folder_));
    archive_.close();  // again: harmless
}

TEST_F(DictationAudioArchiveTest, SwitchingOnReportsAFlagThatCannotBeWritten) {
    // A regular file at the folder's path makes it impossible to create the folder or the flag in
    // it.
    ScratchFolder::write(folder_, "a file where the folder should be");
    EXPECT_THROW(archive_.setEnabled(true), std::system_error);
    EXPECT_FALSE(archive_.isEnabled());
    archive_.setEnabled(false);  // ignored failure
    // Unlike switching on, removing does not report the failure: an exception here would fail the
    // test.
    archive_.remove("e1");
    archive_.deleteAll();
}

TEST_F(DictationAudioArchiveTest, AFolderThatIsALinkIsRefusedAndNothingOutsideIsTouched) {
    const std::filesystem::path elsewhere = scratch_ / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Names the archive could take for its own, so following the link would read the flag as "on"
    // and delete the rest.
    const std::set<std::string> outside = {"enabled.flag", "e1.sealed", ".x.tmp-AbC123"};
    for (const std::string& name : outside) ScratchFolder::write(elsewhere / name, "theirs");
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(24);
    for (const std::string& name : outside) ScratchFolder::setModified(elsewhere / name, old);
    std::filesystem::create_directory_symlink(elsewhere, folder_);

    // The target does hold an enabled.flag, so this is false only because the link is not
    // followed.
    EXPECT_FALSE(archive_.isEnabled());
    EXPECT_THROW(archive_.setEnabled(true), std::system_error);
    EXPECT_FALSE(archive_.save(audio_, "e2"));
    EXPECT_FALSE(archive_.hasAudio("e1"));
    EXPECT_EQ(archive_.load("e1"), std::nullopt);
    archive_.remove("e1");
    archive_.prune({});
    archive_.deleteAll();
    EXPECT_EQ(ScratchFolder::names(elsewhere), outside);

    // Removing the folder takes the link only.
    archive_.close();
    // symlink_status looks at the link itself; a plain exists would follow it.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder_)));
    EXPECT_EQ(ScratchFolder::names(elsewhere), outside);
}

}  // namespace
}  // namespace dovra
