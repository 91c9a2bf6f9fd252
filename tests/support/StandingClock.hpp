#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "foundation/Clock.hpp"

namespace dovra::test {

// A recognizer's clock that never moves, so its time limit passes only with the decode's end;
// its checks for that end still come every 50 ms of the machine's time.
class StandingClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint(); }
    Date date() const override { return Date(); }
    TimerHandle schedule(Duration, std::function<void()>) const override { return {}; }
    TimerHandle scheduleRepeating(Duration, std::function<void()>) const override { return {}; }
    bool trySleepFor(Duration, std::stop_token stop) const override {
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock held(lock);
        (void)woken.wait_for(held, stop, std::chrono::milliseconds(50), [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace dovra::test
