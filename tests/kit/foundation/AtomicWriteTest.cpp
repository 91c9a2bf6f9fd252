#include "foundation/AtomicWrite.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Bytes.hpp"
#include "support/ScratchFolder.hpp"

namespace dovra {
namespace {

using test::ScratchFolder;

TEST(AtomicWriteTest, WritesContentWithTheAskedModeAndNoLeftovers) {
    struct Case {
        const char* name;
        std::string existing;  // empty: no file before
        ::mode_t mode;
    };
    const Case cases[] = {
        {"new file, default mode", "", 0600},
        {"replaces old content", "old content that is longer than the new one", 0600},
        {"other mode", "old", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        auto target = folder / "file.json";
        if (!c.existing.empty()) {
            ScratchFolder::write(target, c.existing);
        }
        std::string content("new\0content", 11);
        if (c.mode == 0600) {
            writeAtomically(target, content);
        } else {
            writeAtomically(target, content, c.mode);
        }
        EXPECT_EQ(ScratchFolder::read(target), content);
        EXPECT_EQ(ScratchFolder::mode(target), c.mode);
        EXPECT_EQ(ScratchFolder::names(folder.path()), std::set<std::string>{"file.json"});
    }
}

TEST(AtomicWriteTest, WritesBytesAndCreatesMissingFoldersPrivately) {
    ScratchFolder folder;
    auto target = folder / "a" / "b" / "data.bin";
    Bytes bytes{0x00, 0xFF, 0x10, 0x00};
    writeAtomically(target, bytes);
    EXPECT_EQ(ScratchFolder::read(target), std::string("\x00\xFF\x10\x00", 4));
    EXPECT_EQ(ScratchFolder::mode(folder / "a"), 0700u);
    EXPECT_EQ(ScratchFolder::mode(folder / "a" / "b"), 0700u);
}

TEST(AtomicWriteTest, FailedReplaceThrowsAndLeavesNoTemporaryFile) {
    ScratchFolder folder;
    auto target = folder / "taken";
    std::filesystem::create_directory(target);
    ScratchFolder::write(target / "inside", "kept");

    EXPECT_THROW(writeAtomically(target, "new"), std::system_error);
    EXPECT_EQ(ScratchFolder::names(folder.path()), std::set<std::string>{"taken"});
    EXPECT_EQ(ScratchFolder::read(target / "inside"), "kept");
}

TEST(AtomicWriteTest, ParentThatIsAFileIsRefused) {
    ScratchFolder folder;
    ScratchFolder::write(folder / "plain", "x");
    EXPECT_THROW(writeAtomically(folder / "plain" / "file", "new"), std::system_error);
    EXPECT_EQ(ScratchFolder::read(folder / "plain"), "x");
}

// A write that fails half-way (here: the file-size limit, which binds root too) must leave
// the old content in place.
TEST(AtomicWriteTest, WriteFailingMidwayKeepsOldContent) {
    ScratchFolder folder;
    auto target = folder / "settings.json";
    ScratchFolder::write(target, "old content");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    std::string big(64 * 1024, 'x');
    bool threw = false;
    try {
        writeAtomically(target, big);
    } catch (const std::system_error& error) {
        threw = true;
        EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos)
            << error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(threw);
    EXPECT_EQ(ScratchFolder::read(target), "old content");
    EXPECT_EQ(ScratchFolder::names(folder.path()), std::set<std::string>{"settings.json"});
}

TEST(AtomicWriteTest, ReadOnlyFolderIsRefusedWithOldContentKept) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root ignores folder permissions";
    }
    ScratchFolder folder;
    auto inner = folder / "locked";
    std::filesystem::create_directory(inner);
    ScratchFolder::write(inner / "file", "old");
    ::chmod(inner.c_str(), 0500);
    EXPECT_THROW(writeAtomically(inner / "file", "new"), std::system_error);
    ::chmod(inner.c_str(), 0700);
    EXPECT_EQ(ScratchFolder::read(inner / "file"), "old");
    EXPECT_EQ(ScratchFolder::names(inner), std::set<std::string>{"file"});
}

TEST(AtomicWriteTest, SweepRemovesOnlyStaleTemporariesOfTheNamedFile) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(480'000));
    struct Entry {
        std::string name;
        std::chrono::minutes age;
        enum { file, folder, link } kind = file;
        bool removedForBase = false;  // sweeping the temporaries of "defaults.json"
        bool removedForAny = false;   // sweeping those of every file
    };
    const Entry entries[] = {
        {".defaults.json.tmp-a1B2c3", 10min, Entry::file, true, true},
        {".defaults.json.tmp-Zz09Yy", 5min, Entry::file},  // not older than the bound
        {".defaults.json.tmp-q7R8s9", 1min, Entry::file},
        {".history.sealed.tmp-a1B2c3", 10min, Entry::file, false, true},
        {".defaults.json.tmp-dir123", 10min, Entry::folder},
        {".defaults.json.tmp-lnk123", 10min, Entry::link},
        {"defaults.json.tmp-a1B2c3", 10min},
        {".defaults.json.tmp-a1B2c", 10min},
        {".defaults.json.tmp-a1B2c3d", 10min},
        {".defaults.json.tmp-a1-2c3", 10min},
        {"..tmp-a1B2c3", 10min},
        {"defaults.json", 10min},
    };
    for (bool any : {false, true}) {
        SCOPED_TRACE(any ? "every file" : "defaults.json");
        ScratchFolder folder;
        ScratchFolder::write(folder / "target", "kept");
        for (const Entry& entry : entries) {
            const auto path = folder / entry.name;
            if (entry.kind == Entry::folder) {
                std::filesystem::create_directory(path);
            } else if (entry.kind == Entry::link) {
                std::filesystem::create_symlink(folder / "target", path);
            } else {
                ScratchFolder::write(path, "partial");
            }
            const auto changed = std::chrono::system_clock::to_time_t(now - entry.age);
            const timespec times[2] = {{changed, 0}, {changed, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }

        std::size_t removed = sweepStaleTemporaries(folder.path(), any ? "" : "defaults.json",
                                                    std::chrono::minutes(5), now);

        std::size_t expected = 0;
        for (const Entry& entry : entries) {
            const bool gone = any ? entry.removedForAny : entry.removedForBase;
            expected += gone ? 1 : 0;
            EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / entry.name)),
                      !gone)
                << entry.name;
        }
        EXPECT_EQ(removed, expected);
        EXPECT_EQ(ScratchFolder::read(folder / "target"), "kept");
    }
    // A folder that cannot be listed removes nothing and throws nothing.
    ScratchFolder folder;
    EXPECT_EQ(sweepStaleTemporaries(folder / "missing", "", std::chrono::minutes(5), now), 0u);
}

}  // namespace
}  // namespace dovra
