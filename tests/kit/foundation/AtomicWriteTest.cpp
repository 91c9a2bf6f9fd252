/*
 * Runs the atomic file writers and the sweeps for left-over files on real files in scratch
 * folders. A write must either put the whole new content in place or throw std::system_error and
 * keep the old, and the folder's listing shows whether a temporary file was left. A killed writer
 * cannot tidy up after itself; its file is left to sweepStaleTemporaries, which goes by name, kind
 * and age. The sweeps take the present time as an argument, so tests can move the clock. File-size
 * limits and signal actions belong to the process, so they are restored or set in a forked child.
 */
#include "foundation/AtomicWrite.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/Bytes.hpp"
#include "tests/support/ScratchFolder.hpp"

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
        // The length is given because the content holds a zero byte; built from the pointer alone,
        // the string would end after "new". The test thus also shows that nothing is cut at a
        // zero.
        std::string content("new\0content", 11);
        // The 0600 rows leave the mode out, so they check the default argument and not just the
        // value.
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
    // The first byte is zero, so without the length of 4 the expected string would be empty.
    EXPECT_EQ(ScratchFolder::read(target), std::string("\x00\xFF\x10\x00", 4));
    // Both levels were missing, and each must be open to the owner alone, not just the innermost
    // one.
    EXPECT_EQ(ScratchFolder::mode(folder / "a"), 0700u);
    EXPECT_EQ(ScratchFolder::mode(folder / "a" / "b"), 0700u);
}

// The write before another replaces its file the same way; only the folder's flush waits.
TEST(AtomicWriteTest, AWriteBeforeAnotherReplacesWithNoLeftovers) {
    ScratchFolder folder;
    auto target = folder / "a" / "first.bin";
    writeAtomically(target, "old");
    writeAtomicallyBeforeAnother(target, Bytes{0x6e, 0x65, 0x77});
    // This ordinary write in the same folder does the flush that the call above put off, so the
    // pair belongs in this order.
    writeAtomically(folder / "a" / "second.bin", "flushes both");
    EXPECT_EQ(ScratchFolder::read(target), "new");
    EXPECT_EQ(ScratchFolder::names(folder / "a"),
              (std::set<std::string>{"first.bin", "second.bin"}));
    // The target here is the folder itself, which a file cannot replace, so this variant must
    // report failure like the ordinary one.
    EXPECT_THROW(writeAtomicallyBeforeAnother(folder / "a", Bytes{0x01}), std::system_error);
}

TEST(AtomicWriteTest, FailedReplaceThrowsAndLeavesNoTemporaryFile) {
    ScratchFolder folder;
    auto target = folder / "taken";
    std::filesystem::create_directory(target);
    // The folder is given content so that the test can show it was neither removed nor emptied to
    // make room for the file.
    ScratchFolder::write(target / "inside", "kept");

    EXPECT_THROW(writeAtomically(target, "new"), std::system_error);
    EXPECT_EQ(ScratchFolder::names(folder.path()), std::set<std::string>{"taken"});
    EXPECT_EQ(ScratchFolder::read(target / "inside"), "kept");
}

TEST(AtomicWriteTest, ParentThatIsAFileIsRefused) {
    ScratchFolder folder;
    ScratchFolder::write(folder / "plain", "x");
    // The parent path exists but is a regular file, so it can neither be entered nor created as a
    // folder. The writer must not replace it with one.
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
    // By default, going over the file-size limit kills the process with SIGXFSZ. With the signal
    // ignored, the write call fails with an error instead, which the writer can turn into an
    // exception. This has to come before the limit is lowered.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again without special rights.
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    // At 65536 bytes the content is 16 times the limit of 4096, so a first part can be written
    // before the failure.
    std::string big(64 * 1024, 'x');
    bool threw = false;
    try {
        writeAtomically(target, big);
    } catch (const std::system_error& error) {
        threw = true;
        // The message must name the file the caller asked for, not merely a temporary name the
        // caller has never seen.
        EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos)
            << error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The old signal action returns after the limit is lifted; the other way round, a write in
    // between could kill the test program.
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
    // Mode 0500 lets the owner list and enter the folder but not add or replace entries, so the
    // write fails even though the file itself exists. The mode is set back afterwards so that
    // entries can be removed again.
    EXPECT_THROW(writeAtomically(inner / "file", "new"), std::system_error);
    ::chmod(inner.c_str(), 0700);
    EXPECT_EQ(ScratchFolder::read(inner / "file"), "old");
    EXPECT_EQ(ScratchFolder::names(inner), std::set<std::string>{"file"});
}

// Only the writer's own temporaries (".NAME.tmp-" and six letters or digits, regular files)
// older than the bound go; near misses, links and folders with such names stay.
TEST(AtomicWriteTest, SweepRemovesOnlyItsOwnTemporariesOlderThanTheBound) {
    using namespace std::chrono_literals;
    enum class Kind { file, folder, link };
    struct Case {
        const char* name;
        Kind kind;
        bool old;
        bool removed;
    };
    // The near misses are all marked old, so their age cannot be what keeps them. They lack the
    // leading dot, have five or seven characters at the end, hold a dot or dash among them, have
    // "-tmp-" for ".tmp-", have no file name before it, or carry a further ending.
    const Case cases[] = {
        {".history.sealed.tmp-Ab3xYz", Kind::file, true, true},
        {".settings.json.tmp-000000", Kind::file, true, true},
        {".x.tmp-zzzzzz", Kind::file, true, true},
        {".dictionary.sealed.tmp-Q9w8E7", Kind::file, false, false},
        {"history.sealed.tmp-Ab3xYz", Kind::file, true, false},
        {".history.sealed.tmp-Ab3xY", Kind::file, true, false},
        {".history.sealed.tmp-Ab3xYz7", Kind::file, true, false},
        {".history.sealed.tmp-Ab3x.z", Kind::file, true, false},
        {".history.sealed.tmp-Ab3xY-", Kind::file, true, false},
        {".history.sealed-tmp-Ab3xYz", Kind::file, true, false},
        {".tmp-Ab3xYz", Kind::file, true, false},
        {".notes.tmp-Ab3xYz.bak", Kind::file, true, false},
        {"notes.txt", Kind::file, true, false},
        {".pending.tmp-Ab3xYz", Kind::folder, true, false},
        {".link.sealed.tmp-Ab3xYz", Kind::link, true, false},
    };
    ScratchFolder folder;
    const auto now = std::chrono::system_clock::now();
    // The two times lie one second on either side of the bound, measured from the same "now" that
    // the sweep is given.
    const auto oldTime = now - staleTemporaryAge - 1s;
    const auto youngTime = now - staleTemporaryAge + 1s;
    // The link in the table points here. The file is old too, but its name does not fit, so it
    // must outlive the sweep with its content unchanged.
    ScratchFolder::write(folder / "target", "not ours");
    ScratchFolder::setModified(folder / "target", oldTime);
    std::set<std::string> expected = {"target"};
    for (const Case& c : cases) {
        const auto path = folder / c.name;
        switch (c.kind) {
            case Kind::file:
                ScratchFolder::write(path, "partial");
                break;
            case Kind::folder:
                std::filesystem::create_directory(path);
                break;
            case Kind::link:
                std::filesystem::create_symlink(folder / "target", path);
                break;
        }
        ScratchFolder::setModified(path, c.old ? oldTime : youngTime);
        if (!c.removed) expected.insert(c.name);
    }

    // An empty name asks for the temporaries of every file, not of one named file.
    sweepStaleTemporaries(folder.path(), "", staleTemporaryAge, now);

    EXPECT_EQ(ScratchFolder::names(folder.path()), expected);
    EXPECT_EQ(ScratchFolder::read(folder / "target"), "not ours");
    // A missing folder must be passed over quietly; an exception here would fail the test.
    sweepStaleTemporaries(folder / "missing", "", staleTemporaryAge, now);
}

// A writer killed half-way (here by the file-size limit's signal) leaves its temporary file;
// the sweep knows it by the writer's own name once it is old enough, and not before.
TEST(AtomicWriteTest, SweepRecognisesTheTemporaryOfAKilledWriter) {
    using namespace std::chrono_literals;
    ScratchFolder folder;
    const auto target = folder / "history.sealed";
    ScratchFolder::write(target, "old content");

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ may write a core file, and a zero limit prevents that.
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        // The hard limit can go down as well here, because the child ends without needing it back.
        rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // A child inherits ignored signals, so the default action is set explicitly. Otherwise the
        // write might fail with an error and the writer could clean up, leaving nothing to sweep.
        std::signal(SIGXFSZ, SIG_DFL);
        writeAtomically(target, std::string(64 * 1024, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // An ordinary exit would mean that the write got through, and the checks below would then
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::set<std::string> left = ScratchFolder::names(folder.path());
    // The old file and one temporary must be there; the name of the latter is taken from the
    // listing, as its last six characters are not known beforehand.
    ASSERT_EQ(left.size(), 2u);
    left.erase("history.sealed");
    const std::string temporary = *left.begin();
    EXPECT_TRUE(temporary.starts_with(".history.sealed.tmp-")) << temporary;

    const auto now = std::chrono::system_clock::now();
    sweepStaleTemporaries(folder.path(), "", staleTemporaryAge, now);
    EXPECT_EQ(ScratchFolder::names(folder.path()),
              (std::set<std::string>{"history.sealed", temporary}));

    // The clock is moved instead of the file's time: one second past the bound, the same file is
    // now stale. The finished file is just as old but stays, because its name does not fit.
    sweepStaleTemporaries(folder.path(), "", staleTemporaryAge, now + staleTemporaryAge + 1s);
    EXPECT_EQ(ScratchFolder::names(folder.path()), std::set<std::string>{"history.sealed"});
    EXPECT_EQ(ScratchFolder::read(target), "old content");
}

TEST(AtomicWriteTest, SweepRemovesOnlyStaleTemporariesOfTheNamedFile) {
    using namespace std::chrono_literals;
    // A fixed time in whole hours survives the conversion to whole seconds below, so the entry
    // aged five minutes lies exactly on the bound and shows that "older" excludes equal.
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(480'000));
    struct Entry {
        std::string name;
        std::chrono::minutes age;
        enum { file, folder, link } kind = file;
        bool removedForBase = false;  // sweeping the temporaries of "defaults.json"
        bool removedForAny = false;   // sweeping those of every file
    };
    // Entries without the two flags must stay in both runs. The folder and the link have fitting
    // names and are old enough, so their kind alone keeps them.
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
        // Each run needs a new folder, since the sweep deletes entries that the other run has to
        // find.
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
            // AT_SYMLINK_NOFOLLOW dates the link itself. Otherwise its target would be dated, and
            // the link would keep its creation time and might stay for being young, not for being
            // a link.
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }

        std::size_t removed = sweepStaleTemporaries(folder.path(), any ? "" : "defaults.json",
                                                    std::chrono::minutes(5), now);

        std::size_t expected = 0;
        for (const Entry& entry : entries) {
            const bool gone = any ? entry.removedForAny : entry.removedForBase;
            expected += gone ? 1 : 0;
            // symlink_status looks at the entry itself and does not follow the link to its target.
            EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(folder / entry.name)),
                      !gone)
                << entry.name;
        }
        // The returned count must match the files gone: one for "defaults.json", two for every
        // file.
        EXPECT_EQ(removed, expected);
        EXPECT_EQ(ScratchFolder::read(folder / "target"), "kept");
    }
    // A folder that cannot be listed removes nothing and throws nothing.
    ScratchFolder folder;
    EXPECT_EQ(sweepStaleTemporaries(folder / "missing", "", std::chrono::minutes(5), now), 0u);
}

// Both sweeps reach a folder named by a link only through a real folder: the stale files
// behind the link stay, the same files in the real folder go.
TEST(AtomicWriteTest, SweepsNeverFollowALinkedFolder) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::hours(480'000));
    const auto changed = std::chrono::system_clock::to_time_t(now - std::chrono::minutes(10));
    const timespec times[2] = {{changed, 0}, {changed, 0}};
    // Says of each file name that it is not in use, so an .m4a file that is old enough counts as
    // unnamed.
    auto noneNamed = [](std::string_view) { return false; };
    struct Sweep {
        const char* name;
        const char* file;
        std::function<std::size_t(const std::filesystem::path&)> run;
    };
    const Sweep sweeps[] = {
        {"temporaries", ".defaults.json.tmp-a1B2c3",
         [&](const std::filesystem::path& folder) {
             return sweepStaleTemporaries(folder, "", std::chrono::minutes(5), now);
         }},
        {"unnamed files", "0F3A.m4a",
         [&](const std::filesystem::path& folder) {
             return sweepUnnamedFiles(folder, ".m4a", noneNamed, std::chrono::minutes(5), now);
         }},
    };
    for (const Sweep& sweep : sweeps) {
        SCOPED_TRACE(sweep.name);
        ScratchFolder scratch;
        std::filesystem::create_directory(scratch / "real");
        std::filesystem::create_directory_symlink(scratch / "real", scratch / "linked");
        ScratchFolder::write(scratch / "real" / sweep.file, "stale");
        ASSERT_EQ(::utimensat(AT_FDCWD, (scratch / "real" / sweep.file).c_str(), times, 0), 0);

        EXPECT_EQ(sweep.run(scratch / "linked"), 0u);
        EXPECT_TRUE(std::filesystem::exists(scratch / "real" / sweep.file));
        // The same call on the real folder removes the file. This proves that its name and age did
        // qualify, so the zero above was due to the link.
        EXPECT_EQ(sweep.run(scratch / "real"), 1u);
        EXPECT_FALSE(std::filesystem::exists(scratch / "real" / sweep.file));
    }
}

}  // namespace
}  // namespace dovra
