#pragma once

#include <functional>

namespace dovra {

// The main thread's queue: the only place where main-thread state is touched. The app posts
// to the Qt event loop; tests use ManualMainQueue and drive it themselves.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    // Runs `work` later on the main thread, in the order posted. Safe from any thread.
    virtual void post(std::function<void()> work) = 0;
    // True on the thread this queue runs its work on.
    virtual bool isMainThread() const = 0;
};

}  // namespace dovra
