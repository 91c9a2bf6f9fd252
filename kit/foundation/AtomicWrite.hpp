#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
// The same, except that the folder is not flushed: for a file written just before another one
// in the same folder, whose flush of the folder then makes both renames last. Until then a
// crash may leave the old content.
void writeAtomicallyBeforeAnother(const std::filesystem::path& path,
                                  std::span<const std::uint8_t> bytes, ::mode_t mode = 0600);

// Removes what writes cut short (the program ended between creating and renaming the temporary
// file) left in `folder`: the regular files of this user named ".<baseName>.tmp-XXXXXX", as
// writeAtomically names them, whose last change lies more than `olderThan` before `now`. An
// empty `baseName` takes the temporaries of every file in the folder. Younger ones may belong to
// a write under way and stay, as does every file named otherwise. A folder that is a link is not
// followed. Never throws (a folder that cannot be read removes nothing); answers how many files
// were removed.
std::size_t sweepStaleTemporaries(const std::filesystem::path& folder, std::string_view baseName,
                                  std::chrono::system_clock::duration olderThan,
                                  std::chrono::system_clock::time_point now);

// Removes what a kill between two writes left in `folder`: the regular files of this user whose
// names end in `suffix` (and are no temporaries), that `isNamed` does not claim, and whose last
// change lies more than `olderThan` before `now` (younger ones may await the write that names
// them). For files written before the record that names them. A folder that is a link is not
// followed. Never throws; answers how many files were removed.
std::size_t sweepUnnamedFiles(const std::filesystem::path& folder, std::string_view suffix,
                              const std::function<bool(std::string_view name)>& isNamed,
                              std::chrono::system_clock::duration olderThan,
                              std::chrono::system_clock::time_point now);

// Creates `folder` and any missing parents with mode 0700 (existing ones are left as they are).
// Throws std::system_error on failure.
void createPrivateDirectories(const std::filesystem::path& folder);

// A temporary file younger than this may belong to a write still under way (in another
// thread or another instance of the program); an older one was left by an interrupted write.
inline constexpr std::chrono::seconds staleTemporaryAge{300};

}  // namespace dovra
