#include "StandinChild.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace dovra::check {
namespace {

std::runtime_error failure(const std::string& what) {
    return std::runtime_error("the stand-in service " + what);
}

// The first line the child prints, within the time left.
std::string firstLine(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw failure("named no port in time");
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) continue;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw failure("ended before naming its port");
        if (c == '\n') return line;
        line.push_back(c);
        if (line.size() > 4096) throw failure("printed something other than its port");
    }
}

}  // namespace

StandinChild::StandinChild(const std::filesystem::path& program,
                           const std::filesystem::path& stateDir, std::chrono::milliseconds limit) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of the child, while the copies made by dup2 below do not
    // carry the flag. If the child inherited toChild[1], closing input_ would never give it end of
    // file.
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw failure("could not be given a pipe");
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw failure("could not be given a pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    const std::string path = program.string();
    const std::string state = stateDir.string();
    // Sign-ups arrive verified, so a throwaway account can sign in at once.
    std::vector<std::string> arguments = {path,
                                          "--port",
                                          "0",
                                          "--state-dir",
                                          state,
                                          "--exit-on-stdin-eof",
                                          "--verify-email-on-sign-up",
                                          "true"};
    std::vector<char*> argv;
    // These pointers lead into the strings, so arguments must not change before the spawn.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent has now closed the child's ends. Had it kept fromChild[1], a child that died
    // early would show as a timeout and not as end of file.
    input_ = toChild[1];
    output_ = fromChild[0];
    // posix_spawn returns the error number itself, and pid_ cannot be relied on then; with -1,
    // stop() closes the pipes and skips the waiting.
    if (spawned != 0) {
        pid_ = -1;
        stop();
        throw failure("could not be started from " + path + ": " + std::strerror(spawned));
    }
    try {
        // The port is the last number on the first line.
        const std::string line = firstLine(output_, std::chrono::steady_clock::now() + limit);
        // Works back from the end: for a line ending in "port 8123." it drops the full stop and
        // takes 8123. A line without digits, or a number outside 1 to 65535, is refused.
        std::size_t end = line.size();
        while (end > 0 && (line[end - 1] < '0' || line[end - 1] > '9')) --end;
        std::size_t begin = end;
        while (begin > 0 && line[begin - 1] >= '0' && line[begin - 1] <= '9') --begin;
        int port = 0;
        const auto [rest, error] = std::from_chars(line.data() + begin, line.data() + end, port);
        if (begin == end || error != std::errc() || port < 1 || port > 65535) {
            throw failure("printed something other than its port");
        }
        baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the child has to
        // be ended here.
        stop();
        throw;
    }
}

StandinChild::~StandinChild() { stop(); }

// Leaves pid_ and both descriptors at -1, so a repeated call does nothing. output_ is closed last,
// so a child still printing as it shuts down does not meet a broken pipe.
void StandinChild::stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    // The check matters for kill() as well, which given -1 would signal every process it is
    // allowed to.
    if (pid_ > 0) {
        // It exits once its input closes; a child that does not within five seconds is
        // stopped, then killed.
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) ::usleep(50'000);
        }
        if (!ended) {
            ::kill(pid_, SIGTERM);
            // 40 rounds of 50 ms allow two more seconds after SIGTERM. SIGKILL cannot be caught,
            // so the wait that follows it may block.
            for (int i = 0; i < 40 && !ended; ++i) {
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                if (!ended) ::usleep(50'000);
            }
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    if (output_ >= 0) ::close(output_);
    output_ = -1;
}

}  // namespace dovra::check
