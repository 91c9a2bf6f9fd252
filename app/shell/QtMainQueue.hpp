#pragma once

#include "foundation/MainQueue.hpp"

#include <memory>

namespace dovra {

// The main queue over the Qt event loop. Create it on the main thread once the application
// object exists. Work still pending when the queue or the application object goes away is
// dropped (destroyed on the main thread, never run); later posts are dropped at once.
class QtMainQueue final : public MainQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(std::function<void()> work) override;
    bool isMainThread() const override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dovra
