#pragma once

#include <functional>
#include <memory>

namespace dovra {

class AudioOutput;
class Clock;
class MainQueue;
class ThreadPool;

// What every screen runs on, handed down by the windows that host it: the main queue its flows
// resume on, the clock its timers use (a fake one in tests), the pool for blocking work, and
// where its players play (empty: the desktop's sound server).
struct ScreenContext {
    using OutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

    std::shared_ptr<MainQueue> queue;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<ThreadPool> pool;
    OutputFactory audioOutput;
};

}  // namespace dovra
