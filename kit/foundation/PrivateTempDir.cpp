/*
 * Keeps temporary files in one folder that is the user's alone. The constructor makes or opens the
 * folder, checks owner and mode on the open descriptor and throws when they do not fit. Creating
 * and sweeping then work relative to that descriptor, not by path, so they stay with the folder
 * that was checked even if its path comes to name another. sweepStale() goes by name prefix
 * without asking whether an entry is still in use, so it has to run before files are made.
 */
#include "foundation/PrivateTempDir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Uuid.hpp"

namespace dovra {
namespace {

using Kind = PrivateTempDirError::Kind;

[[noreturn]] void refuse(Kind kind, const std::string& why, const std::filesystem::path& folder) {
    throw PrivateTempDirError(kind, "private temporary folder " + folder.string() + ": " + why);
}

// A '/' would lead out of the folder, and a NUL would end the name early at c_str(), so the file
// made would not be the one whose path is returned.
void checkNamePart(std::string_view part) {
    if (part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("a temporary file name part may not hold '/' or NUL");
    }
}

// Empties the folder `name` of `parent` (its plain entries only; it holds no folders of its
// own) and removes it. False when it could not be removed.
bool removeFlatFolder(int parent, const std::string& name) {
    int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    // On success the stream owns the descriptor and closedir() closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return false;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") {
            names.emplace_back(entryName);
        }
    }
    // Results are not checked here: whatever stays behind makes the removal of the folder below
    // fail, which gives false.
    for (const std::string& entryName : names) {
        ::unlinkat(::dirfd(dir), entryName.c_str(), 0);
    }
    ::closedir(dir);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

bool isOwnWritableFolder(const char* path) {
    struct stat info {};
    // stat() follows links, so a link to a folder of this user counts too. Creating entries needs
    // both write and search permission.
    return path != nullptr && path[0] == '/' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && ::access(path, W_OK | X_OK) == 0;
}

}  // namespace

std::filesystem::path PrivateTempDir::defaultFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); isOwnWritableFolder(runtime)) {
        return std::filesystem::path(runtime) / "dovra-voice";
    }
    std::filesystem::path base = "/tmp";
    // A relative TMPDIR is ignored, as it would make the folder depend on the working directory.
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        base = tmp;
    }
    // The base may be shared by users, so the uid keeps their folders apart: uid 1000 gets
    // /tmp/dovra-voice-1000 when TMPDIR is unset.
    return base / ("dovra-voice-" + std::to_string(::geteuid()));
}

PrivateTempDir::PrivateTempDir() : PrivateTempDir(defaultFolder()) {}

PrivateTempDir::PrivateTempDir(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Whether this call made the folder decides below if its mode is set or only checked, so
    // EEXIST is not an error yet.
    bool created = ::mkdir(folder_.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        refuse(Kind::unusable, std::error_code(errno, std::generic_category()).message(), folder_);
    }
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        int error = errno;
        if (error == ELOOP || error == ENOTDIR) {
            refuse(Kind::notDirectory, "not a real folder (a link or a file is in its place)",
                   folder_);
        }
        refuse(Kind::unusable, std::error_code(error, std::generic_category()).message(), folder_);
    }
    // The destructor does not run for a constructor that throws, so the descriptor has to be
    // closed here.
    try {
        struct stat info {};
        if (::fstat(fd_, &info) != 0) {
            refuse(Kind::unusable, std::error_code(errno, std::generic_category()).message(),
                   folder_);
        }
        if (info.st_uid != ::geteuid()) {
            refuse(Kind::foreignOwner, "owned by another user", folder_);
        }
        if (created) {
            // The umask or a set-group-id parent may have changed the bits asked for.
            if (::fchmod(fd_, 0700) != 0) {
                refuse(Kind::unusable, std::error_code(errno, std::generic_category()).message(),
                       folder_);
            }
        } else if ((info.st_mode & 07777) != 0700) {
            // The mask covers the set-id and sticky bits as well, so 02700 is refused just as 0750
            // is. The mode of an existing folder is not repaired.
            refuse(Kind::openMode, "mode is not 0700", folder_);
        }
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

PrivateTempDir::~PrivateTempDir() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::filesystem::path PrivateTempDir::createFile(std::string_view prefix,
                                                 std::string_view suffix) const {
    checkNamePart(prefix);
    checkNamePart(suffix);
    // A clash of random names is practically impossible; a few tries cover a planted one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = std::string(prefix) + Uuid::random().uppercased() + std::string(suffix);
        int fd =
            ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a temporary file in " + folder_.string());
        }
        // The umask can only have taken bits away; say exactly what the file is.
        int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
        ::close(fd);
        // The file already exists at this point, so it is removed before the failure is reported;
        // the caller gets no path to clean up.
        if (error != 0) {
            ::unlinkat(fd_, name.c_str(), 0);
            throw std::system_error(
                error, std::generic_category(),
                "cannot set the mode of a temporary file in " + folder_.string());
        }
        return folder_ / name;
    }
    throw std::system_error(EEXIST, std::generic_category(),
                            "cannot find a free temporary file name in " + folder_.string());
}

std::filesystem::path PrivateTempDir::createFolder(std::string_view prefix) const {
    checkNamePart(prefix);
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = std::string(prefix) + Uuid::random().uppercased();
        if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
            if (errno == EEXIST || errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create a temporary folder in " + folder_.string());
        }
        // The umask can only have taken bits away.
        int folder = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // errno is read before close() can change it, and holds the error of whichever of the two
        // calls failed.
        int error = folder >= 0 && ::fchmod(folder, 0700) == 0 ? 0 : errno;
        if (folder >= 0) {
            ::close(folder);
        }
        if (error != 0) {
            ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
            throw std::system_error(
                error, std::generic_category(),
                "cannot set the mode of a temporary folder in " + folder_.string());
        }
        return folder_ / name;
    }
    throw std::system_error(EEXIST, std::generic_category(),
                            "cannot find a free temporary folder name in " + folder_.string());
}

std::size_t PrivateTempDir::sweepStale() const {
    // A descriptor of its own, so that reading the folder moves no shared position.
    int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot list " + folder_.string());
    }
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        int error = errno;
        ::close(listing);
        throw std::system_error(error, std::generic_category(), "cannot list " + folder_.string());
    }
    // Names are collected first because removing entries while readdir() runs leaves open which
    // ones it still reports.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.starts_with("dovra-")) {
            stale.emplace_back(name);
        }
    }
    ::closedir(dir);

    std::size_t removed = 0;
    for (const std::string& name : stale) {
        struct stat info {};
        // The entry itself is examined, not a link's target, so a link to a folder is unlinked
        // below like a file. An entry that cannot be examined is skipped and not counted.
        if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            // A play folder counts as one entry however many files it held; one that cannot be
            // removed is not counted.
            if (name.starts_with(playFolderPrefix) && removeFlatFolder(fd_, name)) {
                ++removed;
            }
            continue;
        }
        if (::unlinkat(fd_, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace dovra
