/*
 * Saves the bytes of an unreadable record file before a store overwrites it. A store's
 * noteUnreadable sets a pending flag, beforeWrite makes the copy and clears the flag, and the
 * digest of the last copy prevents duplicates.
 */
#include "storage/RecoveryCopy.hpp"

#include "foundation/AtomicWrite.hpp"
#include "foundation/Sha256.hpp"
#include "foundation/Uuid.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace dovra {
namespace {

// The file's bytes, or nullopt when it is gone (only when `missingIsAbsent`).
std::optional<Bytes> readIfPresent(const std::filesystem::path& path, bool missingIsAbsent = true) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && missingIsAbsent) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    Bytes content;
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived; try again.
            if (errno == EINTR) continue;
            // close may change errno, so the cause is kept first.
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path.string());
        }
        if (got == 0) break;
        content.insert(content.end(), buffer, buffer + got);
    }
    ::close(fd);
    return content;
}

std::filesystem::path writeCopy(const std::filesystem::path& file, const Bytes& content) {
    // A new UUID for each copy keeps it from replacing an earlier one.
    std::filesystem::path copy = RecoveryCopy::copyPathFor(file, newUuidLowercase());
    writeAtomically(copy, std::span<const std::uint8_t>(content), 0600);
    return copy;
}

}  // namespace

RecoveryCopy::RecoveryCopy(std::filesystem::path file) : file_(std::move(file)) {}

void RecoveryCopy::noteUnreadable() { pending_ = true; }

// The digest stays, so the same bad bytes turning up later are not copied twice in a row.
void RecoveryCopy::noteReadable() { pending_ = false; }

std::filesystem::path RecoveryCopy::copyPathFor(const std::filesystem::path& file,
                                                std::string_view suffix) {
    // "notes.json" with suffix "ab" becomes "notes-recovery-ab.sealed".
    std::string name = file.stem().string() + "-recovery-" + std::string(suffix) + ".sealed";
    return file.parent_path() / name;
}

void RecoveryCopy::beforeWrite() {
    if (!pending_) return;
    std::optional<Bytes> content = readIfPresent(file_);
    // The file has gone since it was read, so the write can destroy nothing.
    if (!content) {
        pending_ = false;
        return;
    }
    // A store that reads afresh for every write finds the same unreadable file again after a
    // failed write; one copy of it is enough.
    Bytes digest = sha256(*content);
    if (copiedDigest_ != digest) {
        writeCopy(file_, *content);
        // Recorded after the copy succeeded: if writeCopy throws, the digest and pending_ are
        // unchanged and the next call tries again.
        copiedDigest_ = std::move(digest);
    }
    pending_ = false;
}

std::filesystem::path RecoveryCopy::copyAside(const std::filesystem::path& file) {
    // With false a missing file throws, so the optional always holds a value here.
    return writeCopy(file, *readIfPresent(file, false));
}

}  // namespace dovra
