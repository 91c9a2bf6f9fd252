#pragma once

#include <filesystem>
#include <string>

namespace dovra {

// Where the program's own files are. Run from a build tree, the helpers and the recogniser
// sit beside the executable; run from an install (an executable in the prefix's bin folder or
// its private helper folder), they are in the install's folders, found from the executable's
// own location, so an install works under any prefix with no variable set.
class ProgramFiles {
public:
    // The running executable, resolved; empty when unknown.
    static std::filesystem::path executable();

    // The prefix of the install `executable` runs from: its folder is the prefix's bin or
    // helper folder, and the prefix holds the private library folder. Empty for a build tree.
    static std::filesystem::path installPrefixOf(const std::filesystem::path& executable);
    // installPrefixOf(executable()).
    static std::filesystem::path installPrefix();

    // The helper program `name`: in the install's helper folder when `executable` runs from an
    // install, else beside it.
    static std::filesystem::path helper(const std::filesystem::path& executable,
                                        const std::string& name);
    // The install's private folder of the recogniser's libraries and models; empty for a build
    // tree.
    static std::filesystem::path privateLibraries(const std::filesystem::path& executable);
};

}  // namespace dovra
