#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace dovra::check {

// The stand-in service as a child process on a loopback port of its choosing, with its state
// in `stateDir`; accounts signed up there are verified at once. The child ends when this object
// does: its standard input closes (it exits on that), then it is stopped by pid if it has not.
class StandinChild {
public:
    // Throws std::runtime_error when the program cannot be started or names no port within
    // `limit`.
    StandinChild(const std::filesystem::path& program, const std::filesystem::path& stateDir,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~StandinChild();
    StandinChild(const StandinChild&) = delete;
    StandinChild& operator=(const StandinChild&) = delete;

    const std::string& baseUrl() const { return baseUrl_; }

private:
    void stop();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string baseUrl_;
};

}  // namespace dovra::check
