/*
 * Checks a temporary folder that only its owner may use: how it is created or refused, how files
 * and folders inside it are named, how leftovers are swept, and where it lives by default. An
 * existing folder is accepted only if it is a real directory, closed to others and owned by the
 * current user. The tests work in scratch folders on the real file system, with modes, links and
 * owners set up for each case. Sweeping must remove what earlier runs left without following links
 * out of the folder.
 */
#include "foundation/PrivateTempDir.hpp"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::ScopedEnv;
using test::ScratchFolder;
using Kind = PrivateTempDirError::Kind;

TEST(PrivateTempDirTest, CreatesAPrivateFolderDespiteAnOpenUmask) {
    // With a umask of 0 nothing is masked off a new folder's mode, so 0700 can only come from the
    // class. The umask belongs to the whole process and is put back as soon as the folder exists.
    ScratchFolder scratch;
    ::mode_t saved = ::umask(0);
    PrivateTempDir dir(scratch / "dovra-voice");
    ::umask(saved);
    EXPECT_EQ(ScratchFolder::mode(dir.path()), 0700u);
    // Opening it again (the next run) accepts it.
    EXPECT_NO_THROW(PrivateTempDir again(scratch / "dovra-voice"));
}

TEST(PrivateTempDirTest, RefusesAFolderSomeoneElseCouldHavePlanted) {
    struct Case {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer and
        // get both paths as arguments.
        void (*plant)(const std::filesystem::path& place, const std::filesystem::path& scratch);
        Kind kind;
    };
    const Case cases[] = {
        {"symbolic link to a private folder",
         [](const auto& place, const auto& scratch) {
             // The link's target is private and owned by the user, so it would pass each check if
             // the link were followed. Only looking at the link itself gives notDirectory.
             std::filesystem::create_directory(scratch / "real");
             ::chmod((scratch / "real").c_str(), 0700);
             std::filesystem::create_directory_symlink(scratch / "real", place);
         },
         Kind::notDirectory},
        {"regular file", [](const auto& place, const auto&) { ScratchFolder::write(place, "x"); },
         Kind::notDirectory},
        {"folder others can read",
         [](const auto& place, const auto&) {
             // The mode is set in a separate step because create_directory is subject to the
             // umask.
             std::filesystem::create_directory(place);
             ::chmod(place.c_str(), 0755);
         },
         Kind::openMode},
        {"folder others can write (sticky)",
         [](const auto& place, const auto&) {
             // The sticky bit stops others from deleting files they do not own, but they could
             // still add some, so the folder is refused all the same.
             std::filesystem::create_directory(place);
             ::chmod(place.c_str(), 01777);
         },
         Kind::openMode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        auto place = scratch / "dovra-voice";
        c.plant(place, scratch.path());
        try {
            PrivateTempDir dir(place);
            // Reached only if the constructor did not throw. ADD_FAILURE records the failure
            // without throwing, so the handler below does not see it.
            ADD_FAILURE() << "accepted";
        } catch (const PrivateTempDirError& error) {
            EXPECT_EQ(error.kind, c.kind) << error.what();
            // The message has to name the folder, so that a user can find what was refused.
            EXPECT_NE(std::string(error.what()).find(place.string()), std::string::npos)
                << error.what();
        }
    }
}

TEST(PrivateTempDirTest, RefusesAFolderOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can hand a folder to another user";
    }
    ScratchFolder scratch;
    auto place = scratch / "dovra-voice";
    // Type and mode are right here, which leaves the owner as the one reason to refuse.
    std::filesystem::create_directory(place);
    ::chmod(place.c_str(), 0700);
    ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
    try {
        PrivateTempDir dir(place);
        ADD_FAILURE() << "accepted";
    } catch (const PrivateTempDirError& error) {
        EXPECT_EQ(error.kind, Kind::foreignOwner);
    }
}

TEST(PrivateTempDirTest, CreatesUniquePrivateFilesNamedWithAnUpperCaseUuid) {
    ScratchFolder scratch;
    PrivateTempDir dir(scratch / "dovra-voice");
    // In a random UUID the third group starts with 4, the version, and the fourth with 8, 9, A or
    // B, the variant. MatchesRegex has to match the whole name, so extra characters before or
    // after fail too.
    const std::string pattern(
        "dovra-rec-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.m4a");
    std::set<std::string> names;
    for (int n = 0; n < 20; ++n) {
        auto file = dir.createFile("dovra-rec-", ".m4a");
        EXPECT_EQ(file.parent_path(), dir.path());
        EXPECT_THAT(file.filename().string(), testing::MatchesRegex(pattern));
        // Files get 0600: their owner can read and write them, and nobody else has access.
        EXPECT_EQ(ScratchFolder::mode(file), 0600u);
        EXPECT_TRUE(std::filesystem::is_regular_file(file));
        names.insert(file.filename().string());
    }
    EXPECT_EQ(names.size(), 20u);
    // A separator in the prefix or the suffix could lead out of the folder, so both are refused
    // before a name is built.
    EXPECT_THROW(dir.createFile("../dovra-", ".m4a"), std::invalid_argument);
    EXPECT_THROW(dir.createFile("dovra-", "/x"), std::invalid_argument);
}

// Files and links go if their name starts with "dovra-", compared with case. A real folder goes
// only if its name starts with "dovra-play-", and then with its contents.
TEST(PrivateTempDirTest, SweepRemovesOnlyLeftoversOfThisProgram) {
    ScratchFolder scratch;
    PrivateTempDir dir(scratch / "dovra-voice");
    ScratchFolder::write(scratch / "outside", "must survive");
    ScratchFolder::write(dir.path() / "dovra-rec-OLD.m4a", "voice");
    ScratchFolder::write(dir.path() / "dovra-", "");
    ScratchFolder::write(dir.path() / "keep.txt", "");
    ScratchFolder::write(dir.path() / "other-dovra-x", "");
    ScratchFolder::write(dir.path() / "Dovra-upper", "");
    std::filesystem::create_directory(dir.path() / "dovra-folder");
    std::filesystem::create_symlink(scratch / "outside", dir.path() / "dovra-link");
    // A playback folder left by a run that ended while playing, and a link in its place.
    std::filesystem::create_directory(dir.path() / "dovra-play-OLD");
    ScratchFolder::write(dir.path() / "dovra-play-OLD" / "part-0.m4a", "voice");
    // Emptying the playback folder has to delete this link and not the file it points to.
    std::filesystem::create_symlink(scratch / "outside", dir.path() / "dovra-play-OLD" / "link");
    std::filesystem::create_directory(scratch / "elsewhere");
    ScratchFolder::write(scratch / "elsewhere" / "part-1.m4a", "must survive");
    std::filesystem::create_directory_symlink(scratch / "elsewhere",
                                              dir.path() / "dovra-play-LINK");

    // The five are the old recording, the file named just "dovra-", the link to a file, the
    // playback folder, counted once with its contents, and the link in place of a playback folder.
    EXPECT_EQ(dir.sweepStale(), 5u);
    EXPECT_EQ(ScratchFolder::names(dir.path()),
              (std::set<std::string>{"keep.txt", "other-dovra-x", "Dovra-upper", "dovra-folder"}));
    EXPECT_EQ(ScratchFolder::read(scratch / "outside"), "must survive");
    EXPECT_EQ(ScratchFolder::read(scratch / "elsewhere" / "part-1.m4a"), "must survive");
    // A second sweep finds nothing, so what the first one kept is kept for good.
    EXPECT_EQ(dir.sweepStale(), 0u);
}

TEST(PrivateTempDirTest, CreatesUniquePrivateFoldersNamedWithAnUpperCaseUuid) {
    ScratchFolder scratch;
    PrivateTempDir dir(scratch / "dovra-voice");
    const auto first = dir.createFolder("dovra-play-");
    const auto second = dir.createFolder("dovra-play-");
    // The same prefix twice still gives two folders, because each call adds a new UUID.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_THAT(
        first.filename().string(),
        testing::MatchesRegex("dovra-play-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]"
                              "{3}-[0-9A-F]{12}"));
    EXPECT_TRUE(std::filesystem::is_directory(first));
    EXPECT_EQ(ScratchFolder::mode(first), 0700u);
    EXPECT_THROW(dir.createFolder("../dovra-play-"), std::invalid_argument);
}

TEST(PrivateTempDirTest, DefaultFolderPrefersTheRuntimeFolder) {
    ScratchFolder runtime;
    ::chmod(runtime.path().c_str(), 0700);
    // Folders such as /tmp are shared by all users, so the name there carries the user id to keep
    // them apart. The runtime folder belongs to one user, and the plain name is enough.
    std::string uidName = "dovra-voice-" + std::to_string(::geteuid());
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().c_str());
        EXPECT_EQ(PrivateTempDir::defaultFolder(), runtime.path() / "dovra-voice");
    }
    // The cast gives the braced list a single element type, which nullptr beside string literals
    // would not. Null is the unset variable; the others are an empty value, a relative path and a
    // folder that does not exist, and each falls through to TMPDIR.
    for (const char* unusable :
         {static_cast<const char*>(nullptr), "", "relative", "/no/such/folder"}) {
        SCOPED_TRACE(unusable ? unusable : "(unset)");
        ScopedEnv xdg("XDG_RUNTIME_DIR", unusable);
        {
            // The inner scope ends this setting before TMPDIR is unset for the last step, where
            // /tmp is the final fallback.
            ScopedEnv tmp("TMPDIR", "/var/tmp");
            EXPECT_EQ(PrivateTempDir::defaultFolder(), std::filesystem::path("/var/tmp") / uidName);
        }
        ScopedEnv tmp("TMPDIR", nullptr);
        EXPECT_EQ(PrivateTempDir::defaultFolder(), std::filesystem::path("/tmp") / uidName);
    }
}

}  // namespace
}  // namespace dovra
