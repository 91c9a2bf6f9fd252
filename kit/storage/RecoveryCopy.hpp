#pragma once

#include "foundation/Bytes.hpp"

#include <filesystem>
#include <optional>

namespace dovra {

// Keeps a record file that a store could not read from being lost to the store's next write:
// the store reads the file, tells this what it found, and calls beforeWrite() before every
// write over it. Not thread-safe: the owning store calls it under its own lock.
class RecoveryCopy {
public:
    explicit RecoveryCopy(std::filesystem::path file);

    // The store found the file present but could not use it (unreadable, not opening with the
    // box, or not decoding as its record).
    void noteUnreadable();
    // The store read the file and could use it, or found no file: nothing needs keeping.
    void noteReadable();

    // Before a write over the file. After noteUnreadable, copies the file's bytes beside it as
    // "<stem>-recovery-<uuid>.sealed" (mode 0600), once per content: a later write that finds
    // the same bytes, or no file, copies nothing. Throws std::system_error when the file cannot
    // be read or the copy cannot be written; the caller then must not write.
    void beforeWrite();

    // Whether the last read found the file unreadable and no copy has been made since.
    bool pending() const { return pending_; }

    // Where the copies go: the folder of the file and the name before ".sealed".
    static std::filesystem::path copyPathFor(const std::filesystem::path& file,
                                             std::string_view suffix);

    // Copies the file's bytes, as they are, to a fresh copyPathFor(file, <uuid>) (mode 0600)
    // and returns that path. The copy is written whole or not at all: a failure (the file
    // unreadable or missing, the disk full) throws std::system_error naming its cause and
    // leaves no copy.
    static std::filesystem::path copyAside(const std::filesystem::path& file);

private:
    std::filesystem::path file_;
    bool pending_ = false;
    std::optional<Bytes> copiedDigest_;
};

}  // namespace dovra
