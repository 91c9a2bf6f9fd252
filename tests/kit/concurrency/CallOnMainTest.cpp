/*
 * Hands work from a worker thread to a main queue and checks what comes back: a value, an
 * exception or a cancellation. The test thread plays main, making the queue and running it by
 * hand, so the work runs exactly when the test lets it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Eventually.hpp"
#include "foundation/CallOnMain.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/ManualMainQueue.hpp"

namespace dovra {
namespace {

TEST(CallOnMain, RunsOnMainAndReturnsItsValue) {
    ManualMainQueue queue;
    const auto mainId = std::this_thread::get_id();
    bool ran = false;
    std::thread::id ranOn;
    std::thread worker([&] {
        ranOn = callOnMain(queue,
                           [&] {
                               ran = true;
                               return std::this_thread::get_id();
                           },
                           {});
    });
    // The work runs inside this call, on this thread, so ran needs no atomic.
    EXPECT_TRUE(queue.runUntil([&] { return ran; }));
    // The worker stores the result after its call returns, so ranOn may be read only once it has
    // joined.
    worker.join();
    EXPECT_EQ(ranOn, mainId);
}

TEST(CallOnMain, RethrowsWhatTheWorkThrows) {
    ManualMainQueue queue;
    bool ran = false;
    bool threw = false;
    std::thread worker([&] {
        try {
            callOnMain(queue,
                       [&]() -> int {
                           ran = true;
                           throw std::runtime_error("boom");
                       },
                       {});
        } catch (const std::runtime_error&) {
            threw = true;
        }
    });
    EXPECT_TRUE(queue.runUntil([&] { return ran; }));
    worker.join();
    EXPECT_TRUE(threw);
}

// Main is busy elsewhere (here: not running its queue); stop releases the caller, and the work
// it asked for never runs.
TEST(CallOnMain, StopReleasesTheCallerWhileMainIsBusy) {
    ManualMainQueue queue;
    std::stop_source stop;
    std::atomic<bool> ran{false};
    std::atomic<bool> cancelled{false};
    std::thread worker([&] {
        try {
            callOnMain(
                queue, [&] { ran = true; }, stop.get_token());
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // The stop must come after the work is queued; otherwise the call might end before it ever
    // waited.
    ASSERT_TRUE(test::eventually([&] { return queue.pending() == 1; }));
    stop.request_stop();
    worker.join();
    EXPECT_TRUE(cancelled);
    // Draining the queue afterwards gives the abandoned work its chance to run, which it must not
    // take.
    queue.runUntilIdle();
    EXPECT_FALSE(ran);
}

TEST(CallOnMain, OnMainItselfRunsAtOnce) {
    ManualMainQueue queue;
    // Queueing here would block for good, because the waiting thread is the one that runs the
    // queue.
    EXPECT_EQ(callOnMain(queue, [] { return 5; }, {}), 5);
    EXPECT_EQ(queue.pending(), 0u);
}

}  // namespace
}  // namespace dovra
