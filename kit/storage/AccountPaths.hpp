#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dovra::AccountPaths {

// $XDG_DATA_HOME/DovraVoice ($HOME/.local/share when XDG_DATA_HOME is unset or not absolute;
// the system temporary folder when there is no home either). Nothing is created here: folders
// appear with the first atomic write below them.
std::filesystem::path appDirectory();

// The first 32 lower-case hexadecimal digits of SHA-256 of the uid's UTF-8 bytes.
std::string folderName(std::string_view uid);

// root/accounts/<folderName(uid)>.
std::filesystem::path accountDirectory(std::string_view uid, const std::filesystem::path& root);

// Whether a store may read, write and clean up in `folder`: it is a directory itself (not a
// symbolic link to one elsewhere, whose upkeep would delete files outside the account) or it
// does not exist yet. Anything else in its place, or a failure to look, answers false.
bool isOwnFolder(const std::filesystem::path& folder);

}  // namespace dovra::AccountPaths
