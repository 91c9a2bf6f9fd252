/*
 * Works out from the executable's location whether the program runs from an install, and builds
 * the helper and library paths from the answer. The lookups share one prefix search, which strips
 * a known folder off the end of the executable's folder and then checks on disk for the private
 * library folder; an empty prefix means no install.
 */
#include "platform/ProgramFiles.hpp"

#include "DovraBuildConstants.hpp"

#include <system_error>
#include <vector>

namespace dovra {
namespace {

namespace fs = std::filesystem;

// `folder` without its trailing `relative` components; empty when it does not end with them.
fs::path strip(const fs::path& folder, const fs::path& relative) {
    // Matches from the end backwards: /opt/app/lib/x less lib/x checks x, then lib, and leaves
    // /opt/app.
    std::vector<fs::path> tail;
    for (const fs::path& part : relative) {
        // A trailing slash yields an empty component, which would match no folder name.
        if (!part.empty() && part != ".") tail.push_back(part);
    }
    fs::path rest = folder;
    for (auto part = tail.rbegin(); part != tail.rend(); ++part) {
        if (rest.filename() != *part || !rest.has_parent_path() || rest == rest.root_path()) {
            return {};
        }
        rest = rest.parent_path();
    }
    return rest;
}

}  // namespace

fs::path ProgramFiles::executable() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

fs::path ProgramFiles::installPrefixOf(const fs::path& executable) {
    if (executable.empty()) return {};
    const fs::path folder = executable.parent_path();
    for (const std::string_view relative : {build::kInstallBinDir, build::kInstallHelperDir}) {
        const fs::path prefix = strip(folder, fs::path(relative));
        std::error_code error;
        // The name match alone is not enough, as a build tree may end in such a folder too. The
        // error code keeps a failed look at the disk from throwing.
        if (!prefix.empty() && fs::is_directory(prefix / build::kInstallPkgLibDir, error)) {
            return prefix;
        }
    }
    return {};
}

fs::path ProgramFiles::installPrefix() { return installPrefixOf(executable()); }

fs::path ProgramFiles::helper(const fs::path& executable, const std::string& name) {
    if (const fs::path prefix = installPrefixOf(executable); !prefix.empty()) {
        return prefix / build::kInstallHelperDir / name;
    }
    return executable.parent_path() / name;
}

fs::path ProgramFiles::privateLibraries(const fs::path& executable) {
    const fs::path prefix = installPrefixOf(executable);
    return prefix.empty() ? fs::path() : prefix / build::kInstallPkgLibDir;
}

}  // namespace dovra
