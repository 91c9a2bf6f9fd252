/*
 * Runs ThreadPool and TaskScope on real threads and checks how the pool grows, shrinks, refuses
 * work and cancels what is still running. Tasks are held in place by a OneShot whose get takes the
 * stop token, so they stay blocked until the test sets a value or their owner stops them. Tasks
 * report through atomics, which the tests poll with test::eventually because threads reach a line
 * at no fixed moment. The handles are declared outside the inner blocks, so a task's end and its
 * error can still be read after the pool or scope that ran it is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Eventually.hpp"
#include "ThreadStarters.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/TaskScope.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Eight tasks that all block at once can only all be running if the pool grew to eight
// threads.
TEST(ThreadPool, GrowsSoBlockingTasksNeverWaitForEachOther) {
    ThreadPool pool;
    constexpr int kTasks = 8;
    std::atomic<int> running{0};
    OneShot<bool> release;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kTasks; ++i) {
        // `release` is captured by value, yet one set(true) on the original frees the eight tasks,
        // so the copies have to share their state.
        tasks.push_back(pool.spawn([&running, release](std::stop_token stop) {
            ++running;
            release.get(stop);
        }));
    }
    EXPECT_TRUE(test::eventually([&] { return running == kTasks; }));
    EXPECT_GE(pool.threadCount(), static_cast<std::size_t>(kTasks));
    release.set(true);
    for (const auto& task : tasks) {
        task.join();
        EXPECT_EQ(task.error(), nullptr);
    }
}

TEST(ThreadPool, KeepsTheTasksExceptionAndRetiresIdleThreads) {
    // A short idle time lets the pool drop to zero threads soon after the failing task, and the
    // later spawn then has to start a thread from nothing.
    ThreadPool pool(1ms);
    TaskHandle task = pool.spawn([](std::stop_token) { throw std::runtime_error("x"); });
    task.join();
    EXPECT_TRUE(task.isDone());
    EXPECT_THROW(std::rethrow_exception(task.error()), std::runtime_error);
    EXPECT_TRUE(test::eventually([&] { return pool.threadCount() == 0; }));
    TaskHandle again = pool.spawn([](std::stop_token) {});
    again.join();
    EXPECT_EQ(again.error(), nullptr);
}

TEST(ThreadPool, DestructionStopsAndWaitsForItsTasks) {
    // Held by shared pointer because the tasks' copies must stay valid while the pool is being
    // destroyed.
    auto stoppedSeen = std::make_shared<std::atomic<int>>(0);
    std::vector<TaskHandle> tasks;
    {
        ThreadPool pool;
        std::atomic<int> started{0};
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(pool.spawn([&started, stoppedSeen](std::stop_token stop) {
                ++started;
                OneShot<int>().get(stop);  // throws once stopped
                *stoppedSeen += 100;       // never reached
            }));
        }
        // This wait also means the three tasks are done with `started`, which is declared after
        // the pool and so destroyed before it.
        ASSERT_TRUE(test::eventually([&] { return started == 3; }));
    }
    for (const auto& task : tasks) {
        EXPECT_TRUE(task.isDone());
        EXPECT_THROW(std::rethrow_exception(task.error()), CancellationError);
    }
    EXPECT_EQ(*stoppedSeen, 0);
}

// A refused job left queued would be the first one the next thread takes.
TEST(ThreadPool, WorkWhoseThreadCannotStartIsRefusedAndNeverRuns) {
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    ThreadPool pool(std::chrono::seconds(10), test::refusingWhile(refuse));
    std::atomic<int> refusedRuns{0};
    EXPECT_THROW(pool.spawn([&refusedRuns](std::stop_token) { ++refusedRuns; }), std::system_error);
    // The failed start must not leave a thread counted that does not exist.
    EXPECT_EQ(pool.threadCount(), 0u);

    *refuse = false;
    TaskHandle later = pool.spawn([](std::stop_token) {});
    later.join();
    EXPECT_EQ(later.error(), nullptr);
    EXPECT_EQ(refusedRuns, 0);
}

TEST(TaskScope, CancelsAndJoinsItsTasksOnDestruction) {
    ThreadPool pool;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
    std::vector<TaskHandle> tasks;
    // Spawned on the pool itself, so it does not belong to the scope and is joined separately at
    // the end.
    TaskHandle outside = pool.spawn([](std::stop_token) {});
    {
        TaskScope scope(pool);
        for (int i = 0; i < 4; ++i) {
            tasks.push_back(scope.spawn([&](std::stop_token stop) {
                ++started;
                // Catching the cancellation lets the task count its own end; otherwise the error
                // would only show in its handle.
                try {
                    OneShot<int>().get(stop);
                } catch (const CancellationError&) {
                    ++ended;
                }
            }));
        }
        ASSERT_TRUE(test::eventually([&] { return started == 4; }));
        EXPECT_EQ(ended, 0);
    }
    // Read without polling: the scope's destructor has already joined its four tasks.
    EXPECT_EQ(ended, 4);
    for (const auto& task : tasks) {
        EXPECT_TRUE(task.isDone());
    }
    outside.join();
}

}  // namespace
}  // namespace dovra
