#pragma once

#include <functional>

namespace dovra {

// Watches whether the machine can reach the network. Tests hand in their own.
class PathMonitor {
public:
    // Told whether the network is usable: once soon after start, then at every change, on the
    // monitor's own thread. It must only record the value (no waiting, no calls back).
    using Update = std::function<void(bool satisfied)>;

    virtual ~PathMonitor() = default;
    // Starts watching; called once.
    virtual void start(Update update) = 0;
};

}  // namespace dovra
