#pragma once

// Screenshots of a private desktop, kept in the test's working folder to look at, never
// compared.

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dovra::test {

// The whole screen as "<folder>/<stem>.png".
inline void keepScreenshot(const char* folder, const std::string& stem) {
    const std::filesystem::path where = std::filesystem::current_path() / folder;
    std::filesystem::create_directories(where);
    const QPixmap image = QGuiApplication::primaryScreen()->grabWindow(0);
    EXPECT_FALSE(image.isNull());
    image.save(QString::fromStdString((where / (stem + ".png")).string()));
}

// The whole screen as "<folder>/<test>-<name>.png", for the running test.
inline void keepTestScreenshot(const char* folder, const std::string& name) {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    keepScreenshot(folder, test + "-" + name);
}

}  // namespace dovra::test
