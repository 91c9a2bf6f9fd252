#pragma once

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace dovra::testing {

// A fresh application object for each test (Qt allows one at a time), on the platform the
// environment names (offscreen under ctest).
class GuiTest : public ::testing::Test {
protected:
    static constexpr int kLoopTimedOut = 99;

    void SetUp() override {
        static int argc = 1;
        static char name[] = "test_app";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }

    void TearDown() override { app_.reset(); }

    // Runs the event loop until something ends it; answers its exit status, or kLoopTimedOut
    // when nothing did within the limit.
    static int runEventLoop(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(kLoopTimedOut); });
        guard.start(static_cast<int>(limit.count()));
        return QApplication::exec();
    }

    std::unique_ptr<QApplication> app_;
};

}  // namespace dovra::testing
