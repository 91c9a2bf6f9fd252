/*
 * Works out where the application's data and each account's folder lie, and checks a folder before
 * a store uses it. The base folder comes from the environment, then the user database, then a
 * temporary folder.
 */
#include "storage/AccountPaths.hpp"

#include "storage/HexDigest.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <cerrno>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovra::AccountPaths {
namespace {

bool isAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); isAbsolute(home)) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it names no limit, so a fixed size stands in.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && isAbsolute(found->pw_dir)) {
        // pw_dir points into buffer; the returned path copies the text before buffer is freed.
        return found->pw_dir;
    }
    return {};
}

std::filesystem::path applicationSupport() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); isAbsolute(data)) return data;
    if (std::filesystem::path home = homeFolder(); !home.empty()) {
        return home / ".local" / "share";
    }
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    return error ? std::filesystem::path("/tmp") : temporary;
}

}  // namespace

std::filesystem::path appDirectory() { return applicationSupport() / "DovraVoice"; }

// Hashing keeps characters such as "/" in a uid out of the path.
std::string folderName(std::string_view uid) { return hexDigest(uid).substr(0, 32); }

std::filesystem::path accountDirectory(std::string_view uid, const std::filesystem::path& root) {
    return root / "accounts" / folderName(uid);
}

bool isOwnFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat looks at a link itself, so a link to a directory fails the S_ISDIR test below.
    if (::lstat(folder.c_str(), &info) != 0) return errno == ENOENT;
    return S_ISDIR(info.st_mode);
}

}  // namespace dovra::AccountPaths
