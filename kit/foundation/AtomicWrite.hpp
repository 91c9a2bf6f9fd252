#pragma once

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

}  // namespace dovra
