#pragma once

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "foundation/Bytes.hpp"

namespace dovra::bench {

// A bare baseline has no error handling of its own: any failed step ends the run.
inline void check(bool ok) {
    if (!ok) throw std::runtime_error("baseline step failed");
}

// The least a durable file replacement does: write a temporary file, flush it, rename it over
// the target.
inline void bareReplace(const dovra::Bytes& bytes, const std::filesystem::path& target) {
    const std::string temporary = target.string() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    check(::fsync(fd) == 0);
    check(::close(fd) == 0);
    check(::rename(temporary.c_str(), target.c_str()) == 0);
}

// bareReplace, then the folder flushed so the rename itself survives a crash: what a store's
// acknowledged write must do, and the stores' own writes do.
inline void bareDurableReplace(const dovra::Bytes& bytes, const std::filesystem::path& target) {
    bareReplace(bytes, target);
    const std::string folder = target.parent_path().string();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0);
    check(::fsync(fd) == 0);
    check(::close(fd) == 0);
}

// Runs every step once per iteration, one after the other, so drift in the machine (a disk's
// flush times) falls on each alike; answers each step's mean time per iteration in
// microseconds, in the order given.
template <class... Steps>
std::array<double, sizeof...(Steps)> alternatingMicros(benchmark::State& state, Steps&&... steps) {
    using Clock = std::chrono::steady_clock;
    std::array<Clock::duration, sizeof...(Steps)> totals{};
    for (auto _ : state) {
        std::size_t index = 0;
        Clock::time_point before = Clock::now();
        auto timed = [&](auto& step) {
            step();
            const Clock::time_point after = Clock::now();
            totals[index++] += after - before;
            before = after;
        };
        (timed(steps), ...);
    }
    std::array<double, sizeof...(Steps)> micros{};
    for (std::size_t i = 0; i < totals.size(); ++i) {
        micros[i] = std::chrono::duration<double, std::micro>(totals[i]).count() /
                    static_cast<double>(state.iterations());
    }
    return micros;
}

}  // namespace dovra::bench
