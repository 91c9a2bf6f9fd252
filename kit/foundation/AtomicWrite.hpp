#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include <sys/types.h>

namespace dovra {

// Replaces the file at `path` with `bytes` so that a reader (or a crash) sees either the old
// content or the new one, never a mix: a temporary file in the same folder is written,
// flushed to disk, renamed over the target, and the folder is flushed. Missing parent folders
// are created with mode 0700; the file ends with `mode`. Throws std::system_error on failure,
// leaving the old content and no temporary file behind.
void writeAtomically(const std::filesystem::path& path, std::string_view bytes,
                     ::mode_t mode = 0600);
void writeAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                     ::mode_t mode = 0600);

// Creates `folder` and any missing parents with mode 0700 (existing ones are left as they are).
// Throws std::system_error on failure.
void createPrivateDirectories(const std::filesystem::path& folder);

// A temporary file younger than this may belong to a write still under way (in another
// thread or another instance of the program); an older one was left by an interrupted write.
inline constexpr std::chrono::seconds staleTemporaryAge{300};

// Removes from `folder` the temporary files writeAtomically names (".NAME.tmp-XXXXXX", six
// letters or digits) that are regular files last modified more than `olderThan` before `now`.
// Nothing else is touched, a missing folder holds none, and failures are ignored.
void removeStaleTemporaries(const std::filesystem::path& folder, std::chrono::seconds olderThan,
                            std::chrono::system_clock::time_point now) noexcept;

}  // namespace dovra
