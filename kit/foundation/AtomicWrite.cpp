/*
 * Replaces files by way of a temporary file and a rename, and clears away files that interrupted
 * writes left behind. The public write functions all go through writeBytes, which creates the
 * folder, fills and flushes the temporary, renames it and then, unless told otherwise, flushes the
 * folder. Both sweeps go through sweepFolder and differ only in the names they pick.
 * isTemporaryName has to match the names writeBytes builds, so the two share their constants. The
 * only state kept between calls is the flush hook.
 */
#include "foundation/AtomicWrite.hpp"

#include "foundation/Ascii.hpp"
#include "foundation/AtomicWriteSeam.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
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

// Set by tests only; the flag keeps the program's writes off the mutex.
std::atomic<bool> flushHookSet{false};
// Guards `flushHook`; the flag above is stored while this is held, so the two change together.
std::mutex flushHookMutex;
std::shared_ptr<const std::function<void()>> flushHook;

void runFlushHook() {
    if (!flushHookSet.load(std::memory_order_acquire)) return;
    // The hook is copied under the lock and called outside it, so a hook that sleeps blocks no
    // other writer, and one replaced meanwhile stays alive until it returns.
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(flushHookMutex);
        hook = flushHook;
    }
    if (hook) (*hook)();
}

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
    std::string message = what;
    message.append(" ").append(path.string());
    throw std::system_error(error, std::generic_category(), message);
}

// Closes the descriptor and removes the temporary file unless the write went through.
class TemporaryFile {
public:
    // Takes ownership of an open descriptor and of the file's path; an empty path means there is
    // nothing to remove.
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
        // Cleared even when close failed, because the number may already belong to a file opened
        // by another thread and the destructor must not close that one.
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }
    // To be called once the rename has succeeded, since the temporary name no longer exists then.
    void keep() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& target) {
    while (size > 0) {
        // write may take only part of the data: if 4096 of 10000 bytes go out, the next round
        // starts 4096 further on with 5904 left.
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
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
    // The error is saved before the descriptor is closed, as close may change errno.
    int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename has happened all the same.
    if (error != 0 && error != EINVAL && error != ENOTSUP) {
        fail(error, "cannot flush folder", folder);
    }
}

// ".<base>.tmp-XXXXXX" as writeBytes names its temporaries; any non-empty base when `base` is
// empty.
bool isTemporaryName(std::string_view name, std::string_view base) {
    // The fixed part is 1 + 5 + 6 = 12 characters. For ".notes.json.tmp-a1B2c3" the suffix is
    // "a1B2c3", `rest` is "notes.json.tmp-" and `named` is "notes.json". Cutting from the end
    // keeps this right for a base that itself contains the mark.
    const std::size_t fixed = 1 + kTemporaryMark.size() + kTemporaryRandomLength;
    if (name.size() <= fixed || name.front() != '.') return false;
    std::string_view suffix = name.substr(name.size() - kTemporaryRandomLength);
    for (char c : suffix) {
        if (!isAsciiAlphanumeric(c)) return false;
    }
    std::string_view rest = name.substr(1, name.size() - 1 - kTemporaryRandomLength);
    if (!rest.ends_with(kTemporaryMark)) return false;
    std::string_view named = rest.substr(0, rest.size() - kTemporaryMark.size());
    return base.empty() ? !named.empty() : named == base;
}

std::chrono::system_clock::time_point lastChange(const struct stat& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

void writeBytes(const std::filesystem::path& path, const char* data, std::size_t size,
                ::mode_t mode, bool flushFolder = true) {
    // A path such as "dir/" has no file name and would leave nothing to rename to.
    if (path.filename().empty()) {
        fail(EINVAL, "cannot write a file without a name:", path);
    }
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        // A bare file name has no parent, so the current folder is used. The temporary must lie
        // beside its target because rename cannot cross file systems.
        folder = ".";
    }
    createPrivateDirectories(folder);

    std::string name = ".";
    name.append(path.filename().string())
        .append(kTemporaryMark)
        .append(kTemporaryRandomLength, 'X');
    std::string pattern = (folder / name).string();
    // mkostemp replaces the six X in place, so `pattern` holds the real name afterwards.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // exclusive, mode 0600
    if (fd < 0) {
        fail(errno, "cannot create a temporary file beside", path);
    }
    // From here on, any throw closes and removes the temporary.
    TemporaryFile temporary(fd, pattern);

    writeAll(temporary.fd(), data, size, path);
    // fchmod ignores the umask, and running before the rename it keeps the target from ever
    // showing the new content with the temporary's mode.
    if (::fchmod(temporary.fd(), mode) != 0) {
        fail(errno, "cannot set the mode of the new content of", path);
    }
    runFlushHook();
    // The content must be on disk before the rename, or a crash could leave the new name pointing
    // at incomplete data.
    if (::fsync(temporary.fd()) != 0) {
        fail(errno, "cannot flush the new content of", path);
    }
    // Closed before the rename, so that an error reported this late still leaves the old file in
    // place.
    if (int error = temporary.close(); error != 0) {
        fail(error, "cannot close the new content of", path);
    }
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        fail(errno, "cannot replace", path);
    }
    temporary.keep();
    if (flushFolder) syncFolder(folder);
}

}  // namespace

void setAtomicWriteFlushHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(flushHookMutex);
    // An empty function is stored as a null pointer, which also turns the flag off and lets writes
    // skip the mutex again.
    flushHook = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    flushHookSet.store(flushHook != nullptr, std::memory_order_release);
}

void createPrivateDirectories(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    struct stat info {};
    // stat follows links, so a link to a folder counts as an existing folder.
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
    // The recursion climbs to the nearest existing folder and creates downwards from there. It
    // stops at the root, which is its own parent, and at the first part of a relative path, whose
    // parent is empty.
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

namespace {

// Removes the regular files of our own in `folder` that `picked` names and that have not
// changed for `olderThan`. A symlinked folder is never followed; every look and removal goes
// relative to the open folder, never through a link.
std::size_t sweepFolder(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view name)>& picked,
                        std::chrono::system_clock::duration olderThan,
                        std::chrono::system_clock::time_point now) {
    const char* opened = folder.empty() ? "." : folder.c_str();
    // O_NOFOLLOW makes the open fail when the last part of the path is a link; links higher up are
    // still followed.
    const int folderFd = ::open(opened, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return 0;
    // On success the listing owns the descriptor and closedir closes it; only a failed fdopendir
    // leaves it to be closed here.
    DIR* listing = ::fdopendir(folderFd);
    if (listing == nullptr) {
        ::close(folderFd);
        return 0;
    }
    const uid_t self = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (!picked(entry->d_name)) continue;
        struct stat info {};
        // A link is examined as itself, so it fails the regular-file test below whatever it points
        // to.
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
        // A file aged exactly `olderThan` stays, and so does one whose time lies after `now`, as
        // its age is negative.
        if (now - lastChange(info) <= olderThan) continue;
        // A file that cannot be removed is passed over and not counted.
        if (::unlinkat(folderFd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace

std::size_t sweepStaleTemporaries(const std::filesystem::path& folder, std::string_view baseName,
                                  std::chrono::system_clock::duration olderThan,
                                  std::chrono::system_clock::time_point now) {
    auto picked = [baseName](std::string_view name) { return isTemporaryName(name, baseName); };
    return sweepFolder(folder, picked, olderThan, now);
}

std::size_t sweepUnnamedFiles(const std::filesystem::path& folder, std::string_view suffix,
                              const std::function<bool(std::string_view name)>& isNamed,
                              std::chrono::system_clock::duration olderThan,
                              std::chrono::system_clock::time_point now) {
    auto picked = [suffix, &isNamed](std::string_view name) {
        // A name equal to the suffix alone is not picked. `isNamed` is asked last, with the full
        // file name including its suffix.
        return name.size() > suffix.size() && name.ends_with(suffix) &&
               !isTemporaryName(name, "") && !isNamed(name);
    };
    return sweepFolder(folder, picked, olderThan, now);
}

void writeAtomically(const std::filesystem::path& path, std::string_view bytes, ::mode_t mode) {
    writeBytes(path, bytes.data(), bytes.size(), mode);
}

void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     ::mode_t mode) {
    writeBytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), mode);
}

void writeAtomicallyBeforeAnother(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes, ::mode_t mode) {
    // False skips only the folder flush; the file's own content is still flushed before its
    // rename.
    writeBytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), mode, false);
}

}  // namespace dovra
