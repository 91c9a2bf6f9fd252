/*
 * Reads processes from the text files under /proc. processStat parses one process's stat file,
 * processTable calls it for each numeric folder name, and childrenOf filters that table by parent;
 * mapsFile reads the maps file instead. Nothing is cached, so two calls may see different
 * processes.
 */
#include "tests/support/ProcessTable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace dovra::test {

namespace fs = std::filesystem;

namespace {

// A /proc file's whole text, or nothing when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(file, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(file);
    // A failed read drops the text gathered so far, so callers never parse half a file.
    if (count < 0) return std::nullopt;
    return text;
}

}  // namespace

std::optional<ProcessStat> processStat(pid_t pid) {
    const std::optional<std::string> text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // "pid (name) state ppid pgrp ...": the name may hold spaces and parentheses.
    const auto open = text->find('(');
    // Searching from the end finds the parenthesis that closes the name, since no later field
    // holds one: in "7 (a) b) S 1 7" the name comes out as "a) b".
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat stat;
    stat.pid = pid;
    stat.name = text->substr(open + 1, close - open - 1);
    std::istringstream fields(text->substr(close + 1));
    if (!(fields >> stat.state >> stat.parent >> stat.group)) return std::nullopt;
    // utime and stime are fields 14 and 15; the group was field 5.
    std::string skipped;
    // Eight fields, 6 to 13, are read and thrown away, which leaves the stream just before field
    // 14.
    for (int field = 6; field <= 13 && fields >> skipped; ++field) {
    }
    if (!(fields >> stat.userTicks >> stat.systemTicks)) return std::nullopt;
    return stat;
}

std::vector<ProcessStat> processTable() {
    std::vector<ProcessStat> table;
    std::error_code error;
    // The error_code forms keep the walk from throwing; an error ends it and the entries found so
    // far are returned.
    for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        // The name is digits only by now, so stol has a number to parse. A process that ended
        // since the folder was listed gives nothing and is passed over.
        if (auto stat = processStat(static_cast<pid_t>(std::stol(name)))) {
            table.push_back(std::move(*stat));
        }
    }
    return table;
}

std::vector<ProcessStat> childrenOf(pid_t parent) {
    std::vector<ProcessStat> children = processTable();
    std::erase_if(children, [parent](const ProcessStat& stat) { return stat.parent != parent; });
    return children;
}

bool mapsFile(pid_t pid, std::string_view fileName) {
    const std::optional<std::string> maps = readProcFile("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return false;
    std::istringstream lines(*maps);
    std::string line;
    while (std::getline(lines, line)) {
        const auto slash = line.rfind('/');
        // Anonymous mappings and entries such as [heap] have no path.
        if (slash == std::string::npos) continue;
        const std::string_view name = std::string_view(line).substr(slash + 1);
        // The character after the prefix must be a dot, so "libx.so.5" matches "libx.so.5.1" but
        // not "libx.so.59". The size test comes first, so the index is only used when the name is
        // longer.
        if (name.starts_with(fileName) &&
            (name.size() == fileName.size() || name[fileName.size()] == '.')) {
            return true;
        }
    }
    return false;
}

}  // namespace dovra::test
