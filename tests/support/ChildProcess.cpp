/*
 * Starts a program with its stdin and stdout joined to the test by pipes, then talks to it, waits
 * for it and ends it. Output runs from the pipe through fillBuffer() into buffer_, where
 * readLine() and readToEnd() take it out. The exit status is collected in waitForExit() alone and
 * kept in status_, which stop() and sendSignal() consult. The timed waits count down to a fixed
 * deadline on the steady clock. Nothing locks, so one object serves one thread at a time.
 */
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dovra::test {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so less than a millisecond left counts as 0, which makes poll() look once without
// blocking. The cap keeps the value within poll()'s int: three hours left, 10,800,000 ms, answers
// 1,000,000.
int remainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments)
    : ChildProcess(program, arguments, currentEnvironment()) {}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, Group group) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the test's pipe ends out of the children it starts. A stray copy of this
    // write end would keep the child from reading end of file after closeStdin().
    if (::pipe2(input, O_CLOEXEC) != 0) {
        fail("pipe for the child's stdin");
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        fail("pipe for the child's stdout");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates carry no close-on-exec flag, so they survive the exec while the original ends
    // close.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);

    // The child starts with no blocked signals and default stop signals, whatever the test runner
    // set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec. Without this reset, a runner that ignores
    // SIGTERM would pass that on, and stop() would have to wait for its SIGKILL.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group == Group::own) {
        // Group 0 stands for a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<std::string> argv0{program.string()};
    argv0.insert(argv0.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of argv0, so they are taken only after that vector has
    // stopped growing, and it must live until the spawn call returns.
    std::vector<char*> argv;
    for (auto& argument : argv0) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> entries = environment;
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int error =
        ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    // The test's copies of the child's ends are closed by now on either path. With output[1] still
    // open here, reading stdout would never reach end of file.
    if (error != 0) {
        ::close(input[1]);
        ::close(output[0]);
        pid_ = -1;
        // posix_spawnp() returns its error instead of setting errno, so fail() does not fit here.
        throw std::system_error(error, std::generic_category(), "cannot start " + program.string());
    }
    stdin_ = input[1];
    stdout_ = output[0];
}

// Uses stop()'s default limit, so a child that ignores SIGTERM holds up the destructor for 30
// seconds before SIGKILL.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        stop();
    }
    closeStdin();
    if (stdout_ >= 0) {
        ::close(stdout_);
    }
}

// Adds the result of one read, at most 4096 bytes, to buffer_. After a false, stdoutEnded_ tells
// the end of the output from a wait that gave up.
bool ChildProcess::fillBuffer(Clock::time_point deadline) {
    if (stdoutEnded_) {
        return false;
    }
    for (;;) {
        pollfd entry{stdout_, POLLIN, 0};
        int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;  // the limit passed
        }
        char chunk[4096];
        ssize_t count = ::read(stdout_, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means that every copy of the write end is closed, including those inherited
        // by the child's own children. A read error is taken as the end too.
        if (count <= 0) {
            stdoutEnded_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        // The buffer is searched before the pipe, so a line that already arrived is returned even
        // with a limit of zero or after stdout ended. From "a\nb" this takes "a" and leaves "b".
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (!fillBuffer(deadline)) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> ChildProcess::readToEnd(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (fillBuffer(deadline)) {
    }
    // On a timeout buffer_ keeps what arrived, so a later call can still return it.
    if (!stdoutEnded_) {
        return std::nullopt;
    }
    return std::exchange(buffer_, std::string());
}

void ChildProcess::closeStdin() {
    if (stdin_ >= 0) {
        ::close(stdin_);
        stdin_ = -1;
    }
}

// Has no time limit: once the pipe is full, the write blocks until the child reads. Empty text
// succeeds while stdin is open.
bool ChildProcess::writeStdin(const std::string& text) {
    // A child that has gone would raise SIGPIPE, which ends the whole test: keep it back for
    // this thread and take back the one the write raised.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // A SIGPIPE that was already pending belongs to someone else and must stay. Standard signals
    // do not queue, so a second one could not be told from it.
    const bool pendingBefore = [&] {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }();
    std::size_t written = 0;
    bool broken = stdin_ < 0;
    while (!broken && written < text.size()) {
        ssize_t count = ::write(stdin_, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            broken = true;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    if (broken && errno == EPIPE && !pendingBefore) {
        // The zero timeout only polls, so this cannot hang when no signal is waiting.
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // Must come after the signal was taken: unblocking with it still pending would deliver it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !broken;
}

void ChildProcess::sendSignal(int signal) {
    // Once the status is collected the system may give the pid to another process, so nothing is
    // sent to it any more.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    auto deadline = Clock::now() + limit;
    // A pidfd becomes readable when the child exits, so the wait needs no polling loop.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    for (;;) {
        int status = 0;
        // Comes before the deadline check, so even a limit of zero collects a child that has
        // already exited.
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (done < 0 && errno != EINTR) {
            break;  // not our child any more
        }
        int left = remainingMs(deadline);
        if (left == 0) {
            break;
        }
        // An exit between waitpid() and this poll() is not missed, because the pidfd is then
        // readable already. Where no pidfd could be opened, the loop checks again after at most 10
        // ms.
        if (pidfd >= 0) {
            pollfd entry{pidfd, POLLIN, 0};
            ::poll(&entry, 1, left);
        } else {
            ::poll(nullptr, 0, std::min(left, 10));
        }
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds limit) {
    if (!status_ && pid_ > 0) {
        sendSignal(SIGTERM);
        if (!waitForExit(limit)) {
            ::kill(pid_, SIGKILL);
            waitForExit(std::chrono::seconds(30));
        }
    }
    // -1 stands for a status that was never collected.
    return status_.value_or(-1);
}

// Takes the raw status, not an exit code: on Linux 768 reads as "exited with 3" and 9 as "killed
// by signal 9". The -1 from stop() matches neither test and becomes "wait status -1".
std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "wait status " + std::to_string(status);
}

}  // namespace dovra::test
