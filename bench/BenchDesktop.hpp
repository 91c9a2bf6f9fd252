#pragma once

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/desktop/PrivateDesktop.hpp"

namespace dovra::bench {

// Runs the event loop for `duration` of real time, as a user watching the screen would.
inline void pumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs the event loop until `condition` holds; false after `limit`.
template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

// A private X desktop and the application on it, once per process; `problem` says why there
// is none. The desktop's settings are kept in memory, away from the user's.
struct BenchDesktop {
    std::unique_ptr<dovra::test::PrivateDesktop> desktop;
    std::unique_ptr<QApplication> app;
    std::string problem;

    // `program` names the application at the first call.
    static BenchDesktop& shared(const char* program) {
        static BenchDesktop instance = [program] {
            BenchDesktop d;
            try {
                d.desktop = std::make_unique<dovra::test::PrivateDesktop>(
                    dovra::test::PrivateDesktop::Options{"1280x1024x24", true});
                ::setenv("QT_QPA_PLATFORM", "xcb", 1);
                ::setenv("GSETTINGS_BACKEND", "memory", 1);
                static int argc = 1;
                static std::string name;
                name = program;
                static char* argv[] = {name.data(), nullptr};
                d.app = std::make_unique<QApplication>(argc, argv);
            } catch (const std::exception& error) {
                d.problem = error.what();
            }
            return d;
        }();
        return instance;
    }
};

}  // namespace dovra::bench
