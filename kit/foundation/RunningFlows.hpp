#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/Task.hpp"

namespace dovra {

// The flows a model has started and not yet seen end, so that it can answer whether it is busy
// and stop them all when it closes. Main thread only.
class RunningFlows {
public:
    // Starts `flow` on `queue` and keeps its handle; handles of flows that have ended are
    // dropped first, so the set stays as small as the work actually running.
    template <typename T>
    SpawnedTask<T> start(MainQueue& queue, Task<T> flow) {
        forgetFinished();
        SpawnedTask<T> started = spawnMain(queue, std::move(flow));
        flows_.push_back(started);
        return started;
    }

    // Asks every flow to stop. They stay counted as busy until each has ended.
    void cancelAll() const {
        for (const MainTaskHandle& flow : flows_) flow.cancel();
    }

    // Asks every flow to stop and forgets them at once: for a model whose later flows must not
    // wait on, nor count, the ones it has given up.
    void cancelAndForget() {
        cancelAll();
        flows_.clear();
    }

    bool isBusy() const {
        return std::any_of(flows_.begin(), flows_.end(),
                           [](const MainTaskHandle& flow) { return !flow.isDone(); });
    }

    void forgetFinished() {
        std::erase_if(flows_, [](const MainTaskHandle& flow) { return flow.isDone(); });
    }

    // Handles kept, finished ones not yet dropped included.
    std::size_t size() const { return flows_.size(); }

private:
    std::vector<MainTaskHandle> flows_;
};

}  // namespace dovra
