// The real program, started as a process on the offscreen platform with its own home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/ProcessTable.hpp"

// POSIX leaves it to the program to declare this variable; launch copies the environment from it.
extern char** environ;

namespace dovra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `condition` until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    // The steady clock is not moved by changes to the system time, so the limit stays true.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the first sleep and is not called again once it has held.
    // exitStatus relies on that, since its condition reaps the process and could not succeed
    // twice.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Returns an empty string when the file cannot be opened. It reads to the end of the stream rather
// than asking for the size first, which matters for /proc files, as they report a size of 0.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent's pid; nullopt when the process is gone or has ended unreaped.
std::optional<pid_t> parentOf(pid_t pid) {
    const std::optional<test::ProcessStat> stat = test::processStat(pid);
    // An ended process keeps its entry in state Z until its parent collects it, so finding an
    // entry does not prove that the process still runs.
    if (!stat || stat->state == 'Z') {
        return std::nullopt;
    }
    return stat->parent;
}

// Leaves out children that have ended but are not yet collected, by the same rule as parentOf.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const test::ProcessStat& child : test::childrenOf(pid)) {
        if (child.state != 'Z') {
            children.push_back(child.pid);
        }
    }
    return children;
}

// The kernel ends each argument with a NUL byte, so "a\0b\0" becomes {"a", "b"}, and an empty
// argument is kept as an empty string. For a process that is gone the file cannot be read and the
// result is an empty vector.
std::vector<std::string> commandLine(pid_t pid) {
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

// A process that has ended but is not yet collected counts as not alive, so the tests need not
// wait for its parent to reap it.
bool alive(pid_t pid) { return parentOf(pid).has_value(); }

// Gives each test its own directory tree and keeps track of the processes begun in it. launch and
// standinOf record pids as they go, and TearDown uses those lists to stop what a failed test left
// running.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/dovra-program-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* sub : {"home", "runtime", "data", "config", "cache"}) {
            fs::create_directory(root_ / sub);
            // A runtime directory has to be accessible to its owner alone; the others get the same
            // mode.
            fs::permissions(root_ / sub, fs::perms::owner_all);
        }
        // Checked here so that a missing build product fails at once with a clear message instead
        // of after the 60 seconds standinOf would poll.
        ASSERT_TRUE(fs::exists(fs::path(DOVRA_VOICE_PROGRAM).parent_path() / "dovra-standin"))
            << "dovra-standin must be built beside dovra-voice";
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            // With WNOHANG, 0 means a child that still runs. A child the test has already
            // collected gives -1, so no signal goes to a pid that may have been reused.
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        for (pid_t pid : standins_) {
            if (alive(pid)) {
                ::kill(pid, SIGKILL);
            }
        }
        // With an error code remove_all reports a failure instead of throwing, so cleaning up
        // cannot fail the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Starts the program with a copied environment whose home, XDG directories and platform point
    // into the test's own tree. Output goes to name.out and name.err there, so two launches in one
    // test need different names.
    pid_t launch(const std::string& name) {
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            // Matched as prefixes: "XDG_" drops the whole family, while "HOME=" with its equals
            // sign leaves a variable such as HOME_DIR alone. The display and session bus variables
            // are not set again below, so the program runs without them.
            static const char* const kReplaced[] = {"HOME=",
                                                    "XDG_",
                                                    "QT_QPA_PLATFORM=",
                                                    "DISPLAY=",
                                                    "WAYLAND_DISPLAY=",
                                                    "DBUS_SESSION_BUS_ADDRESS="};
            bool replaced = false;
            for (const char* prefix : kReplaced) {
                replaced = replaced || entry.rfind(prefix, 0) == 0;
            }
            if (!replaced) {
                env.push_back(entry);
            }
        }
        env.push_back("HOME=" + (root_ / "home").string());
        env.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
        env.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
        env.push_back("QT_QPA_PLATFORM=offscreen");
        // Filled only after env is complete, because these pointers lead into its strings and a
        // later push_back could move them.
        std::vector<char*> envp;
        for (std::string& entry : env) {
            envp.push_back(entry.data());
        }
        // The environment array, like argv, has no length and ends at a null pointer.
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (root_ / (name + ".out")).string();
        const std::string err = (root_ / (name + ".err")).string();
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // argv wants writable characters, so the path is copied into a string first.
        std::string program = DOVRA_VOICE_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns the error number itself and does not report through errno.
        const int error =
            ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0);
        started_.push_back(pid);
        return pid;
    }

    // The stream is "out" or "err", the endings launch uses. While the program still runs this
    // gives what it has written so far.
    std::string output(const std::string& name, const char* stream) {
        return readFile(root_ / (name + "." + stream));
    }

    // The stand-in the program started, once it shows; -1 when none did.
    pid_t standinOf(pid_t program) {
        pid_t found = -1;
        // The result is not needed, as a timeout leaves found at -1.
        waitUntil([&] {
            for (pid_t child : childrenOf(program)) {
                const auto args = commandLine(child);
                if (!args.empty() && fs::path(args[0]).filename() == "dovra-standin") {
                    found = child;
                    return true;
                }
            }
            return false;
        });
        if (found > 0) {
            standins_.push_back(found);
        }
        return found;
    }

    // The exit status, or nullopt when the program did not end normally within the limit.
    std::optional<int> exitStatus(pid_t pid) {
        int status = 0;
        // This call both asks and collects: once it returns the pid, the status is filled in and
        // the process is gone from the table.
        const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        // A process killed by a signal has no exit status, so comparing the result with 0 also
        // fails for a program that died of the signal instead of handling it.
        if (!ended || !WIFEXITED(status)) {
            return std::nullopt;
        }
        return WEXITSTATUS(status);
    }

    // Lies below the XDG_DATA_HOME that launch sets, so the program must have followed that
    // variable to use it.
    std::string stateDir() const { return (root_ / "data" / "DovraVoice" / "standin").string(); }

    fs::path root_;
    // Direct children of the test process, which it has to collect with waitpid.
    std::vector<pid_t> started_;
    std::vector<pid_t> standins_;
};

// The parameter is the number of the signal to send.
class ProgramSignalTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProgramSignalTest, StartsItsStandInAndEndsWithItOnATerminationSignal) {
    const pid_t program = launch("first");
    const pid_t standin = standinOf(program);
    ASSERT_GT(standin, 0) << output("first", "err");
    // The first argument is left open because standinOf has already matched its file name.
    EXPECT_THAT(commandLine(standin),
                ::testing::ElementsAre(::testing::_, "--port", "0", "--state-dir", stateDir(),
                                       "--exit-on-stdin-eof", "--verify-email-on-sign-up", "true"));
    struct stat info {};
    ASSERT_EQ(::stat(stateDir().c_str(), &info), 0);
    // The mask removes the file type bits, leaving the permissions: the owner alone may enter.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ASSERT_EQ(::kill(program, GetParam()), 0);
    EXPECT_EQ(exitStatus(program), 0) << output("first", "err");
    EXPECT_FALSE(alive(standin)) << "the stand-in ends with the program";
    EXPECT_EQ(output("first", "out"), "");
}

// Names the cases Term and Int in place of their position in the list.
INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Term" : "Int"; });

TEST_F(ProgramTest, ASecondStartEndsAtOnceWithStatusZeroWhileTheFirstRuns) {
    const pid_t first = launch("first");
    ASSERT_GT(standinOf(first), 0) << output("first", "err");

    const pid_t second = launch("second");
    EXPECT_EQ(exitStatus(second), 0) << output("second", "err");
    EXPECT_EQ(output("second", "out"), "");
    EXPECT_EQ(output("second", "err"), "");
    // A result of 0 means that the child has not ended.
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0) << "the first keeps running";

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(exitStatus(first), 0) << output("first", "err");
}

TEST_F(ProgramTest, AfterACrashTheStandInEndsAndTheNextStartRuns) {
    const pid_t crashed = launch("crashed");
    const pid_t orphan = standinOf(crashed);
    ASSERT_GT(orphan, 0) << output("crashed", "err");
    ::kill(crashed, SIGKILL);
    ::waitpid(crashed, nullptr, 0);
    EXPECT_TRUE(waitUntil([&] { return !alive(orphan); })) << "its input closed with the program";

    // The dead program's lock does not hold the next one back: it runs and starts its own.
    const pid_t next = launch("next");
    ASSERT_GT(standinOf(next), 0) << output("next", "err");
    ASSERT_EQ(::kill(next, SIGTERM), 0);
    EXPECT_EQ(exitStatus(next), 0) << output("next", "err");
}

// The codecs, the recogniser and the PDF export's layout, and the many libraries under them, are
// opened when audio, a model or an export is first wanted: a start that shows only the tray maps
// none of them.
TEST_F(ProgramTest, ItsStartLoadsNeitherTheCodecsNorTheRecognizer) {
    const pid_t program = launch("first");
    ASSERT_GT(standinOf(program), 0) << output("first", "err");
    // Lists the files mapped into the process, shared libraries among them. It must be read before
    // the signal ends the program.
    const std::string maps = readFile("/proc/" + std::to_string(program) + "/maps");
    // An empty text would pass the checks below, so a library that must be present is looked for
    // first.
    ASSERT_THAT(maps, ::testing::HasSubstr("libQt6Widgets")) << "the program's maps were read";
    for (const char* library :
         {"libavcodec", "libavformat", "libavfilter", "libavutil", "libswresample",
          "libsherpa-onnx", "libonnxruntime", "libpangocairo", "libcairo"}) {
        // The names carry no version or suffix, so a match on any file whose path contains one of
        // them counts.
        EXPECT_THAT(maps, ::testing::Not(::testing::HasSubstr(library)));
    }
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(exitStatus(program), 0) << output("first", "err");
}

}  // namespace
}  // namespace dovra
