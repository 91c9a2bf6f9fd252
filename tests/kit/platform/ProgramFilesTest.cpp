// Where an installed program and a build tree's program find their helper and recogniser, on
// scratch folders laid out as an install (the default GNU folders) and as a build tree.
#include "platform/ProgramFiles.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    std::vector<const char*> folders;  // made under the scratch folder
    const char* executable;            // relative to it
    const char* prefix;                // expected; "" for a build tree
    const char* helper;                // expected dovra-standin, relative to the scratch folder
};

const Case kCases[] = {
    {"the program of an install",
     {"usr/bin", "usr/lib/dovra-voice"},
     "usr/bin/dovra-voice",
     "usr",
     "usr/libexec/dovra-voice/dovra-standin"},
    {"the helper of an install",
     {"opt/x/libexec/dovra-voice", "opt/x/lib/dovra-voice"},
     "opt/x/libexec/dovra-voice/dovra-standin",
     "opt/x",
     "opt/x/libexec/dovra-voice/dovra-standin"},
    {"a build tree",
     {"build/release/bin"},
     "build/release/bin/dovra-voice",
     "",
     "build/release/bin/dovra-standin"},
    {"a bin folder without the install's libraries",
     {"home/u/bin", "home/u/lib"},
     "home/u/bin/dovra-voice",
     "",
     "home/u/bin/dovra-standin"},
    {"a folder that only ends like the helper folder",
     {"p/other/dovra-voice", "p/lib/dovra-voice"},
     "p/other/dovra-voice/dovra-standin",
     "",
     "p/other/dovra-voice/dovra-standin"},
};

TEST(ProgramFilesTest, FindsTheInstallFromTheExecutablesOwnFolder) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchFolder root;
        for (const char* folder : c.folders) fs::create_directories(root.path() / folder);
        const fs::path executable = root.path() / c.executable;
        const fs::path prefix = ProgramFiles::installPrefixOf(executable);
        EXPECT_EQ(prefix, *c.prefix ? root.path() / c.prefix : fs::path());
        EXPECT_EQ(ProgramFiles::helper(executable, "dovra-standin"), root.path() / c.helper);
        EXPECT_EQ(ProgramFiles::privateLibraries(executable),
                  *c.prefix ? root.path() / c.prefix / "lib/dovra-voice" : fs::path());
    }
}

TEST(ProgramFilesTest, TheRunningTestIsNoInstall) {
    const fs::path self = ProgramFiles::executable();
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(fs::exists(self));
    EXPECT_TRUE(ProgramFiles::installPrefix().empty());
}

}  // namespace
}  // namespace dovra::test
