/*
 * Repeats one account's sync until it is cancelled, the account stops being active or the sync
 * itself ends the loop. A round asks whether sync is wanted, runs it if so, and turns the result
 * into a failure count and status from which the next wait is computed. Cancellation and activity
 * are checked again after the awaited steps, because the account may change while the loop is
 * suspended.
 */
#include "sync/AccountSyncLoop.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/APIError.hpp"
#include "sync/SyncBackoff.hpp"
#include "sync/SyncStopped.hpp"
#include "sync/SyncStore.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <stop_token>

namespace dovra::AccountSyncLoop {
namespace {

// The distribution leaves out its upper bound, so the bound is the next double above 1.3, which
// makes 1.3 itself possible. One generator per thread needs no lock.
double randomJitter() {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.7, std::nextafter(1.3, 2.0));
    return factor(generator);
}

enum class Outcome { success, failure, end };

}  // namespace

Task<bool> anyScopeOn(std::shared_ptr<ThreadPool> pool, std::shared_ptr<SyncStore> store) {
    // The callable owns the store pointer, so the store stays alive until the pool has run the
    // read.
    auto reading = [store = std::move(store)](std::stop_token) { return store->hasScopes(); };
    co_return co_await background(*pool, std::move(reading));
}

Task<void> run(Hooks hooks, std::shared_ptr<const Clock> clock) {
    int failures = 0;
    std::int64_t status = 0;
    for (;;) {
        std::stop_token stop = co_await currentStopToken();
        if (stop.stop_requested() || !hooks.isActive()) co_return;

        Task<bool> looking = hooks.shouldSync();
        const bool wanted = co_await std::move(looking);
        if (stop.stop_requested() || !hooks.isActive()) co_return;
        if (wanted) {
            Outcome outcome = Outcome::success;
            try {
                Task<void> pass = hooks.sync();
                // CancellationError and SyncStopped are endings, not failures: they leave the loop
                // without touching the count or waiting.
                co_await std::move(pass);
            } catch (const CancellationError&) {
                outcome = Outcome::end;
            } catch (const SyncStopped&) {
                outcome = Outcome::end;
            } catch (const APIError& error) {
                outcome = Outcome::failure;
                status = error.status;
            } catch (...) {
                // The engine has already stored what the sync screen shows; only the wait grows.
                log::info("sync: a periodic sync failed: {}", log::currentFailure());
                outcome = Outcome::failure;
                status = 0;
            }
            if (outcome == Outcome::end) co_return;
            // The count covers failures in a row: two failures give 2, and a success sets it back
            // to 0.
            failures = outcome == Outcome::failure ? failures + 1 : 0;
        } else {
            // While sync is off the loop keeps polling, and earlier failures are forgotten, so
            // switching it on again starts without their longer wait.
            failures = 0;
        }

        if (stop.stop_requested() || !hooks.isActive()) co_return;
        const double delay =
            syncBackoffDelay(failures, status, hooks.jitter ? hooks.jitter() : randomJitter());
        bool waited = co_await sleepFor(*clock, durationFromSeconds(delay), OnCancel::EndEarly);
        // Cancelling ends the sleep early with false, so no further round starts.
        if (!waited) co_return;
    }
}

}  // namespace dovra::AccountSyncLoop
