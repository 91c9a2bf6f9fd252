#pragma once

// The program's real main queue (the Qt event loop) with a 1 ms heartbeat: how long the loop
// went without a beat while a flow ran on it. A running QCoreApplication (or QApplication) is
// the caller's.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace dovra::bench {

struct HeartbeatGaps {
    std::chrono::nanoseconds longest{0};
    int beats = 0;
    std::chrono::nanoseconds span{0};  // from the start until `done` held
};

// Beats every 1 ms on the event loop from the call of `start` until `done` answers true (checked
// at every beat) or `limit` passes; answers the longest gap between two beats, counting from the
// moment `start` returned. `start` runs on the loop, between beats, and its own time counts as a
// gap too.
inline HeartbeatGaps measureHeartbeat(const std::function<void()>& start,
                                      const std::function<bool()>& done,
                                      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    using Clock = std::chrono::steady_clock;
    HeartbeatGaps gaps;
    QEventLoop loop;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(1);
    Clock::time_point last = Clock::now();
    Clock::time_point began = last;
    const Clock::time_point deadline = last + limit;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        gaps.longest = std::max(gaps.longest,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now - last));
        last = now;
        ++gaps.beats;
        if (done() || now > deadline) {
            gaps.span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - began);
            loop.quit();
        }
    });
    QTimer::singleShot(0, &loop, [&] {
        last = Clock::now();
        began = last;
        start();
        beat.start();
    });
    loop.exec();
    return gaps;
}

// The same loop with nothing to do for `span`: the baseline each stall is printed against.
inline HeartbeatGaps idleHeartbeat(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    return measureHeartbeat([] {}, [until] { return std::chrono::steady_clock::now() >= until; });
}

}  // namespace dovra::bench
