/*
 * Checks that work posted to QtMainQueue from several threads runs on the main thread in the order
 * each thread posted it, and that leftover work is released without running once the queue or the
 * application is gone. Posted work waits for the event loop, which the cases turn themselves. The
 * release cases post work from a Probe, whose weak pointer expires when the last copy of that work
 * is dropped.
 */
#include "tests/support/desktop/GuiTest.hpp"

#include "shell/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QTest>

#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace dovra {
namespace {

using testing::GuiTest;

class QtMainQueueTest : public GuiTest {};

TEST_F(QtMainQueueTest, RunsWorkOnTheMainThreadInPostOrderFromAnyThread) {
    QtMainQueue queue;
    EXPECT_TRUE(queue.isMainThread());

    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    constexpr int kMainPosts = 50;
    // (source, sequence) in the order run; source kThreads is the main thread.
    std::vector<std::pair<int, int>> ran;
    std::atomic<int> offMain{0};
    std::atomic<int> sawNotMain{0};

    // ran has no lock, since the work is expected on one thread; the atomic counter catches a run
    // elsewhere.
    auto record = [&](int source, int seq) {
        return [&, source, seq] {
            if (!queue.isMainThread()) {
                ++offMain;
            }
            ran.emplace_back(source, seq);
        };
    };

    for (int i = 0; i < kMainPosts; ++i) {
        queue.post(record(kThreads, i));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            if (!queue.isMainThread()) {
                ++sawNotMain;
            }
            for (int i = 0; i < kPerThread; ++i) {
                queue.post(record(t, i));
            }
        });
    }
    // No events are processed before this point, so the posts from all threads are queued before
    // the first work runs.
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 × 200 + 50 = 850 pieces of work.
    constexpr std::size_t kTotal = kThreads * kPerThread + kMainPosts;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() >= kTotal; }, 60000));

    EXPECT_EQ(ran.size(), kTotal);
    EXPECT_EQ(offMain.load(), 0);
    EXPECT_EQ(sawNotMain.load(), kThreads);
    // Main-thread posts were made before any thread started: they run first, in order.
    for (int i = 0; i < kMainPosts; ++i) {
        EXPECT_EQ(ran[i], std::make_pair(kThreads, i));
    }
    // Each thread's posts run in the order that thread made them.
    std::vector<int> next(kThreads, 0);
    // Threads may interleave, so a separate counter per thread holds the next expected number.
    for (std::size_t k = kMainPosts; k < ran.size(); ++k) {
        auto [source, seq] = ran[k];
        ASSERT_LT(source, kThreads);
        EXPECT_EQ(seq, next[source]) << "thread " << source;
        next[source] = seq + 1;
    }
}

// Work holds a token; the token's owner count tells whether the work is still kept.
struct Probe {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::atomic<int> runs{0};

    // The closure shares the token but holds a bare pointer to the Probe, which must therefore
    // outlive any run.
    std::function<void()> work() {
        return [this, token = token] { ++runs; };
    }
};

TEST_F(QtMainQueueTest, DropsPendingAndLaterWorkOnceTheQueueIsGone) {
    Probe pending;
    auto queue = std::make_unique<QtMainQueue>();
    queue->post(pending.work());
    // Leaves the queued work as the sole owner, so the pointer expires exactly when that work is
    // destroyed.
    pending.token.reset();
    queue.reset();

    EXPECT_TRUE(pending.watch.expired()) << "pending work is released with the queue";
    // A turn of the loop would run anything still queued.
    QCoreApplication::processEvents();
    EXPECT_EQ(pending.runs.load(), 0);
}

TEST_F(QtMainQueueTest, DropsWorkOnceTheApplicationObjectIsGoneWithoutCrashing) {
    auto queue = std::make_shared<QtMainQueue>();
    Probe pending;
    queue->post(pending.work());
    pending.token.reset();

    app_.reset();
    EXPECT_TRUE(pending.watch.expired()) << "pending work is released with the application";

    Probe late;
    queue->post(late.work());
    // Posts from a second thread too, and joins it before the token is checked.
    std::thread([&] { queue->post(late.work()); }).join();
    late.token.reset();
    EXPECT_TRUE(late.watch.expired()) << "later work is released at once";
    EXPECT_EQ(pending.runs.load() + late.runs.load(), 0);
    queue.reset();
}

}  // namespace
}  // namespace dovra
