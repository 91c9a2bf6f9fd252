// The watchdog the slow-disk tests lean on: a turn that waits behind another thread's slow work
// shows as asleep for that long, while a turn that only computes does not, however long a busy
// machine makes it.

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/ManualMainQueue.hpp"
#include "tests/support/MainQueueWatchdog.hpp"

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

std::chrono::nanoseconds threadProcessorTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

class MainQueueWatchdogTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> inner = std::make_shared<ManualMainQueue>();
    MainQueueWatchdog dog{inner};
};

TEST_F(MainQueueWatchdogTest, ATurnWaitingBehindAFlushIsAsleepForIt) {
    std::mutex disk;
    std::promise<void> holding;
    std::promise<void> entered;
    // The hold is timed from the turn's start, so a turn that waits long for a processor
    // before it runs still sleeps the whole hold.
    std::thread writer([&] {
        std::lock_guard lock(disk);
        holding.set_value();
        entered.get_future().wait();
        std::this_thread::sleep_for(300ms);
    });
    holding.get_future().wait();
    dog.post([&] {
        entered.set_value();
        std::lock_guard lock(disk);
    });
    inner->runUntilIdle();
    writer.join();
    EXPECT_GE(dog.longestSleep(), 200ms);
    EXPECT_GE(dog.longestTurn(), dog.longestSleep());

    dog.reset();
    EXPECT_EQ(dog.longestSleep(), 0ns);
    EXPECT_EQ(dog.longestTurn(), 0ns);
}

// Two spinning threads per processor beside it keep the turn waiting for a processor: that
// lengthens the turn, not its sleep.
TEST_F(MainQueueWatchdogTest, ATurnThatOnlyComputesIsNotAsleepEvenOnABusyMachine) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    const unsigned crowd = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < crowd; ++i) {
        spinners.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    }
    dog.post([] {
        const auto start = threadProcessorTime();
        while (threadProcessorTime() - start < 100ms) {
        }
    });
    inner->runUntilIdle();
    stop = true;
    for (auto& spinner : spinners) spinner.join();
    EXPECT_GE(dog.longestTurn(), 100ms);
    EXPECT_LT(dog.longestSleep(), 50ms) << "turn " << dog.longestTurn().count() << " ns";
}

}  // namespace
}  // namespace dovra::test
