/*
 * Gives tests a temporary folder and a temporary environment variable, each undone by its object's
 * destructor. ScratchFolder also carries static helpers that work on any path, inside the folder
 * or not. Neither class can be copied, since two owners would undo the same thing twice.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace dovra::test {

// A fresh folder under the system temporary folder, removed with everything in it.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "dovra-test-XXXXXX").string();
        // mkdtemp creates the folder with mode 0700 and replaces the six X characters in place, so
        // pattern then holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~ScratchFolder() {
        // A destructor must not throw, so errors during the clean-up are dropped.
        std::error_code ignored;
        // Give back permissions a test may have taken away, so everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            // chmod follows links, so a link is left out lest its target outside the folder
            // change. The iterator enters a folder only on the next increment, after its
            // permissions are back.
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                ::chmod(it->path().c_str(), 0700);
            }
        }
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    // A file that cannot be opened reads as an empty string; binary mode keeps the bytes as they
    // are.
    static std::string read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Replaces any earlier content. The stream is a temporary, so the file is flushed and closed
    // when the statement ends and another process can read it at once.
    static void write(const std::filesystem::path& file, const std::string& content) {
        std::ofstream(file, std::ios::binary) << content;
    }
    // Describes a link itself, not its target. The mask drops the file type, so 0100644 gives
    // 0644; if lstat fails, the zeroed struct gives 0.
    static unsigned mode(const std::filesystem::path& file) {
        struct stat info {};
        ::lstat(file.c_str(), &info);
        return info.st_mode & 07777;
    }
    // Sets the file's (or link's own) last modification time.
    static void setModified(const std::filesystem::path& file,
                            std::chrono::system_clock::time_point when) {
        const auto since = when.time_since_epoch();
        // floor rounds down even before 1970, so the nanoseconds left over are never negative:
        // -0.25 s becomes -1 s and 750000000 ns.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
        const timespec modified{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
        // utimensat takes the access time first and the modification time second; both get the
        // same value.
        const timespec times[2] = {modified, modified};
        if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::runtime_error("cannot set the time of " + file.string());
        }
    }
    // Lists one level only, without descending, and throws when the folder cannot be opened.
    static std::set<std::string> names(const std::filesystem::path& folder) {
        std::set<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            result.insert(entry.path().filename().string());
        }
        return result;
    }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because getenv's pointer may not outlast the change below.
        // hadOld_ tells a variable that was set but empty from one that was not set.
        if (const char* old = std::getenv(name)) {
            old_ = old;
            hadOld_ = true;
        }
        // A null value removes the variable for the life of the object.
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects for the same variable must end in reverse order of creation, or an outer one's value
    // comes back too early.
    ~ScopedEnv() {
        if (hadOld_) {
            ::setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace dovra::test
