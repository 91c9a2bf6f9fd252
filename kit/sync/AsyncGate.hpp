#pragma once

#include "foundation/FifoGate.hpp"

#include <cstddef>
#include <stop_token>

namespace dovra {

// Lets one sync run of an engine hold the account's sync at a time: every network run (enable,
// resume, pause, disable, sync now) holds it for its whole length, and runs that arrive
// meanwhile wait their turn in arrival order. Releasing hands the gate straight to the oldest
// waiter, so a newcomer never overtakes. Runs block off the main thread.
class AsyncGate {
public:
    // Holding the gate; destroying it or reset() is the release, on every path.
    using Pass = FifoGate::Pass;

    // Blocks until the caller holds the gate. A run whose stop is requested while it waits
    // leaves the line with CancellationError: it would only have ended at once on its turn.
    [[nodiscard]] Pass acquire(std::stop_token stop = {}) { return gate_.acquire(std::move(stop)); }

    bool isHeld() const { return gate_.isHeld(); }
    std::size_t waiterCount() const { return gate_.waiterCount(); }

private:
    FifoGate gate_;
};

}  // namespace dovra
