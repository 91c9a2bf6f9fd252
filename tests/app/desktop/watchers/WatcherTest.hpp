#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

namespace dovra::test {

// The Qt event loop for a desktop watcher; an application object of the kind the test makes.
class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override { app_ = makeApplication(); }

    void TearDown() override {
        flushEvents();
        app_.reset();
    }

    virtual std::unique_ptr<QCoreApplication> makeApplication() {
        static int argc = 1;
        static char name[] = "test_desktop_watchers";
        static char* argv[] = {name, nullptr};
        return std::make_unique<QCoreApplication>(argc, argv);
    }

    // Runs the event loop until `condition` holds; false when the generous limit passed.
    static bool pumpUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        QTimer tick;  // wakes the loop now and then to look at the condition
        tick.start(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    // Runs what is posted now, deferred deletions included.
    static void flushEvents() {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }

    std::unique_ptr<QCoreApplication> app_;
};

}  // namespace dovra::test
