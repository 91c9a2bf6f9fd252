#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace dovra {

// Why the private temporary folder could not be used.
class PrivateTempDirError : public std::runtime_error {
public:
    enum class Kind {
        unusable,      // cannot be created or opened
        notDirectory,  // something else (a symbolic link, a file) sits at its place
        foreignOwner,  // owned by another user
        openMode,      // others may read or enter it
    };
    PrivateTempDirError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// The program's private temporary folder: voice lies here, so no other user may read it.
// The folder is created with mode 0700; an existing one is used only when it is a real folder
// (not a symbolic link) of this user with mode 0700, since another user could have planted
// it. Files are created exclusively with mode 0600. Safe to use from any thread.
class PrivateTempDir {
public:
    // $XDG_RUNTIME_DIR/dovra-voice when XDG_RUNTIME_DIR names a folder of this user that we
    // can write, else ${TMPDIR:-/tmp}/dovra-voice-<uid>.
    static std::filesystem::path defaultFolder();

    // Opens (creating if needed) defaultFolder().
    PrivateTempDir();
    // Opens (creating if needed) `folder`, whose parent must exist. For tests.
    explicit PrivateTempDir(std::filesystem::path folder);
    ~PrivateTempDir();
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;

    const std::filesystem::path& path() const { return folder_; }

    // Creates a new empty file named prefix + an upper-case UUID + suffix (mode 0600, never
    // an existing one) and answers its path. Throws std::system_error on failure and
    // std::invalid_argument when the prefix or suffix holds a '/'.
    std::filesystem::path createFile(std::string_view prefix, std::string_view suffix) const;

    // Creates a new empty folder named prefix + an upper-case UUID (mode 0700, never an
    // existing one) and answers its path. Files made in it are the caller's; write them with
    // mode 0600. Throws as createFile does.
    std::filesystem::path createFolder(std::string_view prefix) const;

    // Removes what a previous run left: every entry whose name begins "dovra-" other than a
    // folder, and the folders of playback (playFolderPrefix) with the files in them. Links are
    // removed, never followed. Answers how many entries of the folder were removed. Call at
    // start, before any file is created.
    std::size_t sweepStale() const;

    // The folders a recording's parts are played from.
    static constexpr std::string_view playFolderPrefix = "dovra-play-";

private:
    std::filesystem::path folder_;
    int fd_ = -1;  // the folder, opened without following links; files are made relative to it
};

}  // namespace dovra
