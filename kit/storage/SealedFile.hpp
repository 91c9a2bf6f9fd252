#pragma once

#include "foundation/Json.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace dovra {

class SecureBox;

// One record kept as JSON sealed by `box` in the file `url`. Each store holds one per file,
// decodes and encodes its own record type with the JSON helpers, serialises access with its
// own lock, and decides what a failure means for it.
struct SealedFile {
    std::filesystem::path url;
    std::shared_ptr<const SecureBox> box;

    // Read whole, open, parse. Throws std::system_error when the file is missing or cannot be
    // read, SecureBoxError when it is short or does not authenticate, JsonError when the
    // plaintext is not JSON.
    Json load() const;
    // The same, except that a file that does not exist gives nullopt: a missing file is no
    // record, not an unreadable one.
    std::optional<Json> loadIfPresent() const;
    // Encode, seal, and write atomically (missing folders made 0700, the file 0600). Any
    // failure throws and leaves the previous file complete.
    void save(const Json& record) const;
    // Removes the file; a failure, or a file that is not there, is ignored.
    void remove() const noexcept;

    bool operator==(const SealedFile&) const = default;
};

}  // namespace dovra
