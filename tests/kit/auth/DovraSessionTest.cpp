// When an account deletion may let the installation's sealing key go.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "auth/DovraSession.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

struct FolderCase {
    std::string name;
    std::function<void(const fs::path& root)> prepare;
    bool keyMayGo;
};

TEST(AccountFolderListing, TheKeyGoesOnlyWhenAListingFoundNoAccountFolder) {
    const std::vector<FolderCase> cases = {
        {"no accounts folder yet", [](const fs::path&) {}, true},
        {"empty accounts folder",
         [](const fs::path& root) { fs::create_directories(root / "accounts"); }, true},
        {"only a stray file",
         [](const fs::path& root) {
             fs::create_directories(root / "accounts");
             ScratchFolder::write(root / "accounts" / "notes.txt", "x");
         },
         true},
        {"another account's folder",
         [](const fs::path& root) {
             fs::create_directories(root / "accounts" / "0123456789abcdef");
         },
         false},
        {"accounts cannot be listed",
         [](const fs::path& root) { ScratchFolder::write(root / "accounts", "not a folder"); },
         false},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder root;
        c.prepare(root.path());
        EXPECT_EQ(DovraSession::hasNoAccountFolder(root.path()), c.keyMayGo);
    }
}

}  // namespace
}  // namespace dovra
