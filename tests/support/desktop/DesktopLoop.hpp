#pragma once

// The model's manual queue and Qt's loop run together, for desktop tests whose input comes
// back through the X server and whose screen reader calls wait on this process's answers.
// A fixture mixes it in and says how one turn of its model's queue runs.

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace dovra::test {

class DesktopLoop {
protected:
    virtual ~DesktopLoop() = default;
    // Runs the model's queue until it has nothing left.
    virtual void runModelQueue() = 0;

    // The model's notices reach the windows, and the windows' events (and what they post in
    // turn) run.
    void settle() {
        for (int round = 0; round < 3; ++round) {
            runModelQueue();
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        runModelQueue();
    }

    // Runs both loops until `condition` holds.
    bool settleUntil(const std::function<bool()>& condition,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            runModelQueue();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        settle();
        return true;
    }

    // Runs `work` (accessibility calls, which wait on this process's answers: Qt's bridge
    // replies on the main thread) on another thread while this one keeps answering.
    template <typename Work>
    auto overAccessibility(Work work) -> decltype(work()) {
        auto done = std::async(std::launch::async, std::move(work));
        const bool answered = settleUntil([&] {
            return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        });
        EXPECT_TRUE(answered) << "no answer over the accessibility bus";
        return done.get();
    }
};

}  // namespace dovra::test
