#include "storage/AccountPaths.hpp"

#include "storage/HexDigest.hpp"
#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

namespace dovra {
namespace {

using test::ScopedEnv;

TEST(AccountPathsTest, FolderNameIsTheFirstHalfOfTheUidsDigest) {
    EXPECT_EQ(hexDigest(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexDigest(bytesOf("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(AccountPaths::folderName("abc"), "ba7816bf8f01cfea414140de5dae2223");
    // UTF-8 bytes of the uid, not some other encoding: SHA-256("é") = SHA-256(c3 a9).
    EXPECT_EQ(AccountPaths::folderName("\xC3\xA9"), hexDigest(bytesOf("\xC3\xA9")).substr(0, 32));
    EXPECT_EQ(AccountPaths::accountDirectory("abc", "/data/DovraVoice"),
              std::filesystem::path("/data/DovraVoice/accounts/ba7816bf8f01cfea414140de5dae2223"));
}

TEST(AccountPathsTest, AppFolderFollowsTheDataHome) {
    struct Case {
        const char* dataHome;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data/DovraVoice"},
        {nullptr, "/home/u", "/home/u/.local/share/DovraVoice"},
        {"", "/home/u", "/home/u/.local/share/DovraVoice"},
        {"relative/data", "/home/u", "/home/u/.local/share/DovraVoice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataHome == nullptr ? "unset" : c.dataHome);
        ScopedEnv data("XDG_DATA_HOME", c.dataHome);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(AccountPaths::appDirectory(), std::filesystem::path(c.expected));
    }
}

}  // namespace
}  // namespace dovra
