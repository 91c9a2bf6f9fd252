#include "foundation/AtomicWrite.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovra {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryRandomLength = 6;  // the XXXXXX mkostemp fills in

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    std::string message = what;
    message.append(" ").append(path.string());
    throw std::system_error(error, std::generic_category(), message);
}

// Closes the descriptor and removes the temporary file unless the write went through.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Closes the descriptor, reporting a late write error (some file systems report them here).
    int close() {
        int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& target) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno, "cannot write the new content of", target);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(errno, "cannot open folder to flush it:", folder);
    }
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename has happened all the same.
    if (error != 0 && error != EINVAL && error != ENOTSUP) {
        fail(error, "cannot flush folder", folder);
    }
}

void writeBytes(const std::filesystem::path& path, const char* data, std::size_t size,
                ::mode_t mode) {
    if (path.filename().empty()) {
        fail(EINVAL, "cannot write a file without a name:", path);
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    createPrivateDirectories(folder);

    std::string name = ".";
    name.append(path.filename().string())
        .append(kTemporaryMark)
        .append(kTemporaryRandomLength, 'X');
    std::string pattern = (folder / name).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (fd < 0) {
        fail(errno, "cannot create a temporary file beside", path);
    }
    TemporaryFile temporary(fd, pattern);

    writeAll(temporary.fd(), data, size, path);
    if (::fchmod(temporary.fd(), mode) != 0) {
        fail(errno, "cannot set the mode of the new content of", path);
    }
    if (::fsync(temporary.fd()) != 0) {
        fail(errno, "cannot flush the new content of", path);
    }
    if (int error = temporary.close(); error != 0) {
        fail(error, "cannot close the new content of", path);
    }
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        fail(errno, "cannot replace", path);
    }
    temporary.keep();
    syncFolder(folder);
}

// Exactly the names writeBytes gives its temporary files: a dot, a non-empty file name, the
// mark, and the six letters or digits mkostemp chose.
bool isTemporaryName(std::string_view name) {
    const std::size_t tail = kTemporaryMark.size() + kTemporaryRandomLength;
    if (name.size() < 2 + tail || name.front() != '.') return false;
    if (name.substr(name.size() - tail, kTemporaryMark.size()) != kTemporaryMark) return false;
    for (char c : name.substr(name.size() - kTemporaryRandomLength)) {
        bool letterOrDigit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) return false;
    }
    return true;
}

}  // namespace

void removeStaleTemporaries(const std::filesystem::path& folder, std::chrono::seconds olderThan,
                            std::chrono::system_clock::time_point now) noexcept {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return;
    const int fd = ::dirfd(directory);
    // Listed first and removed after, so removing cannot disturb the listing.
    std::vector<std::string> candidates;
    try {
        while (const dirent* entry = ::readdir(directory)) {
            if (isTemporaryName(entry->d_name)) candidates.emplace_back(entry->d_name);
        }
    } catch (...) {
        // Out of memory: whatever was listed is still swept.
    }
    const auto bound = now - olderThan;
    for (const std::string& name : candidates) {
        struct stat info {};
        // Not following links: a link or folder with such a name is not one of our files.
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        if (modified < bound) ::unlinkat(fd, name.c_str(), 0);
    }
    ::closedir(directory);
}

void createPrivateDirectories(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            fail(ENOTDIR, "cannot use as a folder:", folder);
        }
        return;
    }
    if (errno != ENOENT) {
        fail(errno, "cannot inspect folder", folder);
    }
    std::filesystem::path parent = folder.parent_path();
    if (parent != folder && !parent.empty()) {
        createPrivateDirectories(parent);
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        if (errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return;  // another thread or process made it meanwhile
        }
        fail(errno, "cannot create folder", folder);
    }
    // The umask may have taken bits away; the folder is ours, so set exactly 0700.
    if (::chmod(folder.c_str(), 0700) != 0) {
        fail(errno, "cannot set the mode of folder", folder);
    }
}

void writeAtomically(const std::filesystem::path& path, std::string_view bytes, ::mode_t mode) {
    writeBytes(path, bytes.data(), bytes.size(), mode);
}

void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     ::mode_t mode) {
    writeBytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), mode);
}

}  // namespace dovra
