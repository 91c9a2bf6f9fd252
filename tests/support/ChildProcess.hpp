#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace dovra::test {

// A program run as a child of the test, started with posix_spawn (no shell; a bare name is
// looked up in PATH). Its stdin and stdout are pipes held by the test; stderr goes where the
// test's goes. The destructor stops it by its own pid.
class ChildProcess {
public:
    // With this process's environment.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments);
    // Where the child stands: in the test's process group, or leading one of its own, which
    // everything it starts joins (so they can be found once they outlive it).
    enum class Group { shared, own };
    // With exactly `environment` ("NAME=value" entries).
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, Group group = Group::shared);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line the child wrote to stdout, without its newline; nullopt when stdout ended
    // or the limit passed first (a partial line stays buffered).
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Everything the child writes to stdout from now until it closes stdout; nullopt when the
    // limit passes first.
    std::optional<std::string> readToEnd(std::chrono::milliseconds limit);
    // Closes the child's stdin, so it reads end of file.
    void closeStdin();
    // Writes all of `text` to the child's stdin; false when the child no longer reads it.
    bool writeStdin(const std::string& text);
    void sendSignal(int signal);

    // The child's wait status once it exited, nullopt when the limit passed first.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    // SIGTERM, a wait up to `limit`, then SIGKILL. Returns the wait status; later calls return
    // the same.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool exited() const { return status_.has_value(); }

private:
    bool fillBuffer(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool stdoutEnded_ = false;
    std::string buffer_;
    std::optional<int> status_;
};

// Describes a wait status for failure messages: "exited with 3", "killed by signal 9".
std::string describeWaitStatus(int status);

}  // namespace dovra::test
