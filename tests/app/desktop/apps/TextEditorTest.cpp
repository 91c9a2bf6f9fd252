#include "desktop/TextEditor.hpp"

#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

// GIO reads the desktop's application database from the XDG folders once per process, and
// each test runs in its own process, so every case points those folders at a scratch desktop
// before the first GIO call.
class TextEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch_ / "data/applications");
        std::filesystem::create_directories(scratch_ / "config");
        ::setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (scratch_ / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch_ / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (scratch_ / "none").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
    }

    // An "editor" that records the arguments it was started with.
    void installEditor(const std::string& name, const std::string& exec) {
        ScratchFolder::write(scratch_ / ("data/applications/" + name),
                             "[Desktop Entry]\nType=Application\nName=Scratch editor\n"
                             "MimeType=text/plain;\nExec=" +
                                 exec + "\n");
    }
    void makeDefault(const std::string& name) {
        ScratchFolder::write(scratch_ / "config/mimeapps.list",
                             "[Default Applications]\ntext/plain=" + name + "\n");
    }
    std::filesystem::path writeRecorder() {
        const auto folder = scratch_ / "my editor's";
        std::filesystem::create_directories(folder);
        const auto script = folder / "editor.sh";
        ScratchFolder::write(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" +
                                         (scratch_ / "started.tmp").string() + "\"\nmv \"" +
                                         (scratch_ / "started.tmp").string() + "\" \"" +
                                         (scratch_ / "started").string() + "\"\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return script;
    }
    std::string awaitStarted() {
        const auto marker = scratch_ / "started";
        for (int i = 0; i < 300 && !std::filesystem::exists(marker); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        return ScratchFolder::read(marker);
    }

    ScratchFolder scratch_;
};

TEST_F(TextEditorTest, StartsTheDefaultPlainTextApplicationWithoutAFile) {
    const auto script = writeRecorder();
    // A path with a space and a quote must reach the program as itself, not through a shell.
    installEditor("scratch-editor.desktop", "\"" + script.string() + "\" %F");
    installEditor("other-editor.desktop", "/bin/false %F");
    makeDefault("scratch-editor.desktop");

    ASSERT_TRUE(openDefaultTextEditor());
    EXPECT_EQ(awaitStarted(), "0|");
}

TEST_F(TextEditorTest, NoPlainTextApplicationStartsNothing) {
    EXPECT_FALSE(openDefaultTextEditor());
}

TEST_F(TextEditorTest, AnApplicationThatCannotStartIsReportedAsNotStarted) {
    installEditor("gone-editor.desktop", (scratch_ / "missing-editor").string() + " %F");
    makeDefault("gone-editor.desktop");
    EXPECT_FALSE(openDefaultTextEditor());
}

}  // namespace
}  // namespace dovra::test
