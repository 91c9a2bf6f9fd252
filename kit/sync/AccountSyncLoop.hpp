#pragma once

#include "foundation/Clock.hpp"
#include "foundation/Task.hpp"

#include <functional>
#include <memory>

namespace dovra {

class SyncStore;
class ThreadPool;

// The periodic sync of one opened account: a sync at once, then every 300 s while sync is on,
// longer after failures (syncBackoffDelay). The application runs one per opened account on the
// main queue and cancels it when the account changes.
namespace AccountSyncLoop {

struct Hooks {
    // The account is still the session's open account.
    std::function<bool()> isActive;
    // Any scope is on (the account's SyncStore::hasScopes, read off the main queue: it opens
    // the whole sync state).
    std::function<Task<bool>()> shouldSync;
    // One sync run; may throw. CancellationError and SyncStopped end the loop, an APIError's
    // status shapes the wait, any other failure counts with status 0.
    std::function<Task<void>()> sync;
    // The factor of a failure's wait; uniformly random in 0.7 … 1.3 (both ends) when empty.
    std::function<double()> jitter;
};

// The shouldSync of an account: its sync store's hasScopes, read on `pool`.
Task<bool> anyScopeOn(std::shared_ptr<ThreadPool> pool, std::shared_ptr<SyncStore> store);

// Runs on the main queue until its flow is cancelled (before a pass, or during a wait on
// `clock`), isActive answers false, or sync ends it. Never throws.
Task<void> run(Hooks hooks, std::shared_ptr<const Clock> clock);

}  // namespace AccountSyncLoop
}  // namespace dovra
