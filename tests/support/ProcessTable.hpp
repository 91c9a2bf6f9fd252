#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra::test {

// What tests and benchmarks read of a process from /proc/PID/stat.
struct ProcessStat {
    pid_t pid = 0;
    std::string name;
    char state = 0;  // 'Z' for a child that ended and is not yet reaped
    pid_t parent = 0;
    pid_t group = 0;
    long long userTicks = 0;
    long long systemTicks = 0;
};

// Nothing when the process is gone, also when it ends while its file is read (plain reads: that
// read fails with ESRCH, which a stream would throw).
std::optional<ProcessStat> processStat(pid_t pid);

// Every process that could still be read; those that ended during the walk are left out.
std::vector<ProcessStat> processTable();

// The children of `parent`, zombies among them.
std::vector<ProcessStat> childrenOf(pid_t parent);

// Whether the process maps a file named `fileName` (its path's last part), or `fileName` with a
// version after it ("libavcodec.so.59" for "libavcodec.so.59.37.100"): a library still loaded.
bool mapsFile(pid_t pid, std::string_view fileName);

}  // namespace dovra::test
