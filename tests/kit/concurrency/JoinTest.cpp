// A flow waiting for another flow's value: the joined flow's work runs on pool threads and ends
// on main, and the waiter resumes on main after it, whatever happens to the waiter meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/Join.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Works on the pool until the clock has passed an hour (or stop), then answers from main.
Task<std::optional<std::string>> slowAnswer(ThreadPool* pool, std::shared_ptr<FakeClock> clock,
                                            std::string text) {
    // Captures by copy, so the work owns its clock handle and text while it runs on a pool thread.
    auto work = [clock, text](std::stop_token stop) {
        clock->sleepFor(1h, stop);
        return text + " from the pool";
    };
    std::string answer = co_await background(*pool, std::move(work));
    co_return answer;
}

Task<std::optional<std::string>> failing(ThreadPool* pool) {
    // The return type is spelled out because a body that only throws would be deduced as void, and
    // the flow awaits a string.
    auto work = [](std::stop_token) -> std::string { throw std::runtime_error("refused"); };
    std::string never = co_await background(*pool, std::move(work));
    co_return never;
}

// Joins `joined` and notes, on resuming, whether it was on main and the joined flow was over.
Task<std::string> joiner(SpawnedTask<std::optional<std::string>> joined, MainQueue* queue) {
    // A second handle to the same flow, taken before the first is moved into join, so that isDone
    // can still be asked afterwards.
    SpawnedTask<std::optional<std::string>> watched = joined;
    std::string seen;
    // The outcome is turned into text, and a wrong thread or a too early resume adds a suffix. One
    // string comparison in the test thus checks value, error, thread and order together.
    try {
        std::optional<std::string> value = co_await join(std::move(joined));
        seen = value.value_or("nothing");
    } catch (const CancellationError&) {
        seen = "cancelled";
    } catch (const std::runtime_error& error) {
        seen = error.what();
    }
    if (!queue->isMainThread()) seen += " off main";
    if (!watched.isDone()) seen += " before the end";
    co_return seen;
}

class JoinTest : public ::testing::Test {
protected:
    void TearDown() override { queue.runUntilIdle(); }

    template <typename T>
    bool finish(const SpawnedTask<T>& task) {
        // runUntil also waits for work that pool threads have yet to post; runUntilIdle would
        // return as soon as the queue was empty.
        return queue.runUntil([&] { return task.isDone(); });
    }
    // The joined flow has reached its pool work.
    void waitForWork(std::size_t workers = 1) {
        // Running the queue lets the flow hand its work to the pool, and the wait then holds until
        // that work sleeps on the clock. If the clock were advanced before this, the sleep would
        // start late and need a further hour to end.
        queue.runUntilIdle();
        ASSERT_TRUE(clock->waitForWaiters(workers));
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Declared last, so it is destroyed first, while the queue and the clock that its work uses
    // still exist.
    ThreadPool pool;
};

TEST_F(JoinTest, ResumesOnMainWithTheValueAfterTheJoinedFlowEnds) {
    auto joined = spawnMain(queue, slowAnswer(&pool, clock, "words"));
    auto waiting = spawnMain(queue, joiner(joined, &queue));
    waitForWork();
    EXPECT_FALSE(waiting.isDone());
    clock->advance(1h);
    ASSERT_TRUE(finish(waiting));
    EXPECT_EQ(waiting.result(), "words from the pool");
}

// Only the waiter's handle is cancelled. It must stay suspended until the joined flow ends an hour
// later, and then get the value rather than a CancellationError.
TEST_F(JoinTest, CancellingTheWaiterNeitherEndsTheWaitNorReachesTheJoinedFlow) {
    auto joined = spawnMain(queue, slowAnswer(&pool, clock, "kept"));
    auto waiting = spawnMain(queue, joiner(joined, &queue));
    waitForWork();
    waiting.cancel();
    queue.runUntilIdle();
    EXPECT_FALSE(waiting.isDone());
    EXPECT_FALSE(joined.isCancelled());
    clock->advance(1h);
    ASSERT_TRUE(finish(waiting));
    EXPECT_EQ(waiting.result(), "kept from the pool");
}

TEST_F(JoinTest, TheJoinedFlowsOwnEndIsRethrown) {
    struct Case {
        const char* name;
        bool cancelJoined;
        bool fail;
        const char* seen;
    };
    const std::vector<Case> cases = {
        {"cancelled through its handle", true, false, "cancelled"},
        {"ended with an error", false, true, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto joined = c.fail ? spawnMain(queue, failing(&pool))
                             : spawnMain(queue, slowAnswer(&pool, clock, "never"));
        auto waiting = spawnMain(queue, joiner(joined, &queue));
        // The work must already be asleep when the cancel comes, so that it lands in the middle of
        // the joined flow. The clock is not advanced in this test, so the hour cannot run out and
        // only the cancel can end that case. The failing flow does not sleep and needs no such
        // wait.
        if (c.cancelJoined) {
            waitForWork();
            joined.cancel();
        }
        ASSERT_TRUE(finish(waiting));
        EXPECT_EQ(waiting.result(), c.seen);
    }
}

TEST_F(JoinTest, AFlowThatHasEndedIsJoinedAtOnceAndByEveryWaiter) {
    auto joined = spawnMain(queue, slowAnswer(&pool, clock, "shared"));
    auto early = spawnMain(queue, joiner(joined, &queue));
    auto second = spawnMain(queue, joiner(joined, &queue));
    // One sleeper is enough for two waiters, because both join the same flow and its work runs
    // once.
    waitForWork();
    clock->advance(1h);
    ASSERT_TRUE(finish(joined));
    // Spawned after the joined flow is done, so this join finds the value ready, while `early` and
    // `second` were already waiting for it.
    auto late = spawnMain(queue, joiner(joined, &queue));
    ASSERT_TRUE(finish(early));
    ASSERT_TRUE(finish(second));
    ASSERT_TRUE(finish(late));
    EXPECT_EQ(early.result(), "shared from the pool");
    EXPECT_EQ(second.result(), "shared from the pool");
    EXPECT_EQ(late.result(), "shared from the pool");
}

}  // namespace
}  // namespace dovra
