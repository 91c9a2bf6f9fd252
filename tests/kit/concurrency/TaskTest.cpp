/*
 * Checks coroutine flows that live on a main queue pumped by the test thread, with background
 * steps on a pool and sleeps on a fake clock. spawnMain only posts the start, so a test can cancel
 * a flow, drop its owner or drop the queue before the first line runs. After that a flow advances
 * when the queue is pumped, and its value or exception is read from the spawned task. The cases
 * cover cancellation, nesting, sleep modes, the lifetime of frames and owners, and threads that
 * fail to start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ThreadStarters.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/OneShot.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using Log = std::shared_ptr<std::vector<std::string>>;

// Members are destroyed in reverse order, so the pool goes before the clock and the queue that its
// work and flows use. TearDown drains the queue while all three still exist.
class TaskTest : public ::testing::Test {
protected:
    void TearDown() override { queue.runUntilIdle(); }

    // Pumps the queue on the calling thread, because flows resume there; merely blocking until the
    // task is done would leave its continuations unrun.
    template <typename T>
    bool finish(const SpawnedTask<T>& task) {
        return queue.runUntil([&] { return task.isDone(); });
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    ThreadPool pool;
};

// The type behind an exception_ptr can only be seen by rethrowing it. A null pointer, meaning the
// flow ended without an error, and any other exception both give false.
bool isCancellation(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// --- background -------------------------------------------------------------------------

Task<std::string> threadsSeen(ThreadPool* pool, MainQueue* queue) {
    auto work = [](std::stop_token) { return std::this_thread::get_id(); };
    const auto worker = co_await background(*pool, std::move(work));
    // Read after the co_await, so it tells where the flow was resumed and not where it began.
    const bool onMainAfter = queue->isMainThread();
    co_return std::string(worker != std::this_thread::get_id() ? "worker " : "main ") +
        (onMainAfter ? "then main" : "then elsewhere");
}

TEST_F(TaskTest, BackgroundRunsOffMainAndResumesOnMain) {
    auto task = spawnMain(queue, threadsSeen(&pool, &queue));
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(task.result(), "worker then main");
}

Task<int> waitsForStop(ThreadPool* pool, std::shared_ptr<FakeClock> clock) {
    auto work = [clock](std::stop_token stop) {
        // The fake clock is not advanced in this test, so only the stop can end this sleep.
        clock->sleepFor(1h, stop);
        return 1;
    };
    co_return co_await background(*pool, std::move(work));
}

TEST_F(TaskTest, CancellingTheFlowStopsItsBackgroundWork) {
    auto task = spawnMain(queue, waitsForStop(&pool, clock));
    queue.runUntilIdle();
    // Waits until the work is asleep on its pool thread, so the cancel has to interrupt a running
    // step and not one that has yet to begin.
    ASSERT_TRUE(clock->waitForWaiters(1));
    task.cancel();
    ASSERT_TRUE(finish(task));
    EXPECT_TRUE(isCancellation(task.error()));
}

// --- cancellation between suspensions ---------------------------------------------------

Task<void> threeSteps(ThreadPool* pool, Log log, OneShot<bool> release) {
    log->push_back("a");
    // Takes the stop token but waits without it, so a cancel leaves this step blocked until the
    // test releases it.
    auto waitForRelease = [release](std::stop_token) { release.get(); };
    co_await background(*pool, std::move(waitForRelease));
    log->push_back("b");
    auto nothing = [](std::stop_token) {};
    co_await background(*pool, std::move(nothing));
    log->push_back("c");
}

// The first background work ignores the stop; the flow still runs the code up to its next
// suspension, which then throws.
TEST_F(TaskTest, CancelTakesEffectAtTheNextSuspension) {
    auto log = std::make_shared<std::vector<std::string>>();
    OneShot<bool> release;
    auto task = spawnMain(queue, threeSteps(&pool, log, release));
    queue.runUntilIdle();
    EXPECT_EQ(*log, (std::vector<std::string>{"a"}));
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    // Released only after the cancel, so the flow is already cancelled when its first step
    // returns. That step's result still gets through, hence the "b".
    release.set(true);
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(*log, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(isCancellation(task.error()));
}

TEST_F(TaskTest, CancelBeforeStartEndsAtTheFirstSuspension) {
    auto log = std::make_shared<std::vector<std::string>>();
    OneShot<bool> release;
    // Set in advance so that the first step could not block a pool thread, whether or not its work
    // gets to run.
    release.set(true);
    auto task = spawnMain(queue, threeSteps(&pool, log, release));
    // The start is posted but has not run. The body still begins when the queue is pumped, which
    // is why "a" is logged, and the first co_await throws.
    task.cancel();
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(*log, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(isCancellation(task.error()));
}

// --- exceptions and nesting -------------------------------------------------------------

Task<int> innermost(ThreadPool* pool, int value, bool fail) {
    // The exception is thrown on a pool thread and has to be carried over to the co_await below,
    // which raises it in the flow.
    auto work = [value, fail](std::stop_token) {
        if (fail) {
            throw std::runtime_error("inner failure");
        }
        return value * 2;
    };
    const int doubled = co_await background(*pool, std::move(work));
    co_return doubled;
}

// With value 1 the first call gives 2 and the second doubles that to 4, so the sum is 6. Only the
// second call can fail, so the exception arrives after one nested task has already succeeded.
Task<int> middle(ThreadPool* pool, int value, bool fail) {
    const int a = co_await innermost(pool, value, false);
    const int b = co_await innermost(pool, a, fail);
    co_return a + b;
}

Task<std::string> outer(ThreadPool* pool, bool fail, bool catchIt) {
    std::string outcome;
    try {
        outcome = std::to_string(co_await middle(pool, 1, fail));
    } catch (const std::runtime_error& e) {
        if (!catchIt) {
            // Leaves the outermost flow, so the exception is kept in the spawned task and comes
            // out of result().
            throw;
        }
        outcome = std::string("caught ") + e.what();
    }
    co_return outcome;
}

TEST_F(TaskTest, NestedTasksPassValuesAndExceptionsUp) {
    struct Case {
        bool fail;
        bool catchIt;
        std::string expected;  // empty: the flow ends with the exception
    };
    const std::vector<Case> cases{
        {false, false, "6"},
        {true, true, "caught inner failure"},
        {true, false, ""},
    };
    for (const auto& c : cases) {
        auto task = spawnMain(queue, outer(&pool, c.fail, c.catchIt));
        ASSERT_TRUE(finish(task));
        if (c.expected.empty()) {
            EXPECT_THROW(task.result(), std::runtime_error);
        } else {
            EXPECT_EQ(task.result(), c.expected);
        }
    }
}

Task<void> flowThatThrowsAtOnce() {
    throw std::logic_error("at once");
    // Never reached, but it makes the function a coroutine. Without it the throw would happen in
    // the call itself, before spawnMain had a flow to run.
    co_return;
}

TEST_F(TaskTest, OnDoneIsPostedWhenTheFlowEnds) {
    auto task = spawnMain(queue, flowThatThrowsAtOnce());
    std::vector<int> done;
    task.onDone([&] { done.push_back(1); });
    EXPECT_FALSE(task.isDone());
    queue.runUntilIdle();
    EXPECT_TRUE(task.isDone());
    EXPECT_EQ(done, (std::vector<int>{1}));
    EXPECT_THROW(task.result(), std::logic_error);
    // Registered after the flow has ended, a callback still runs once the queue is pumped, and the
    // earlier one is not repeated.
    task.onDone([&] { done.push_back(2); });
    queue.runUntilIdle();
    EXPECT_EQ(done, (std::vector<int>{1, 2}));
}

// --- sleepFor ---------------------------------------------------------------------------

Task<bool> sleeper(std::shared_ptr<FakeClock> clock, OnCancel mode) {
    co_return co_await sleepFor(*clock, 5s, mode);
}

// What reaches the sleep first: the end of its time, a cancel while it sleeps, or a cancel before
// the flow has run at all.
enum class First { Timer, Stop, StopBeforeStart };

struct SleepCase {
    OnCancel mode;
    First first;
    // "true"/"false": the sleep's answer; "cancelled": CancellationError.
    std::string outcome;
    bool needsTheWholeTime;  // ends only once the 5 s have passed
};

class SleepForTest : public TaskTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepForTest, EndsAsItsModeSays) {
    const SleepCase& c = GetParam();
    auto task = spawnMain(queue, sleeper(clock, c.mode));
    if (c.first == First::StopBeforeStart) {
        task.cancel();
    }
    queue.runUntilIdle();
    if (c.first == First::Timer) {
        clock->advance(5s);
    } else if (c.first == First::Stop) {
        task.cancel();
    }
    queue.runUntilIdle();
    // The clock has moved only in the Timer cases. A stopped sleep must therefore end without any
    // time passing, unless its mode ignores the stop.
    EXPECT_EQ(task.isDone(), !c.needsTheWholeTime);
    if (c.needsTheWholeTime) {
        // Four seconds fall short of the five and the last one completes them, so a cancelled
        // sleep in Ignore mode keeps its full length.
        clock->advance(4s);
        queue.runUntilIdle();
        EXPECT_FALSE(task.isDone());
        clock->advance(1s);
        queue.runUntilIdle();
    }
    ASSERT_TRUE(task.isDone());
    if (c.outcome == "cancelled") {
        EXPECT_TRUE(isCancellation(task.error()));
    } else {
        EXPECT_EQ(task.result(), c.outcome == "true");
    }
    // In the cases ended by a stop the clock never advanced, so the sleep must have withdrawn its
    // timer itself.
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

// Pairs each of the three modes with each of the three orders. A stop makes Throw end with the
// error, EndEarly answer false at once, and Ignore answer true after the whole time; a stop before
// the start gives the same as one during the sleep.
INSTANTIATE_TEST_SUITE_P(
    ModesAndOrders, SleepForTest,
    ::testing::Values(SleepCase{OnCancel::Throw, First::Timer, "true", false},
                      SleepCase{OnCancel::EndEarly, First::Timer, "true", false},
                      SleepCase{OnCancel::Ignore, First::Timer, "true", false},
                      SleepCase{OnCancel::Throw, First::Stop, "cancelled", false},
                      SleepCase{OnCancel::EndEarly, First::Stop, "false", false},
                      SleepCase{OnCancel::Ignore, First::Stop, "true", true},
                      SleepCase{OnCancel::Throw, First::StopBeforeStart, "cancelled", false},
                      SleepCase{OnCancel::EndEarly, First::StopBeforeStart, "false", false},
                      SleepCase{OnCancel::Ignore, First::StopBeforeStart, "true", true}));

TEST_F(TaskTest, TimerAndStopTogetherResumeTheSleepOnce) {
    auto task = spawnMain(queue, sleeper(clock, OnCancel::EndEarly));
    queue.runUntilIdle();
    clock->advance(5s);
    task.cancel();
    // The timer has already posted the resumption, so the later cancel must not post another:
    // resuming the same suspension twice would be undefined behaviour. The timer came first, so
    // the answer is true.
    EXPECT_EQ(queue.pending(), 1u);
    ASSERT_TRUE(finish(task));
    EXPECT_TRUE(task.result());
}

// --- helpers ----------------------------------------------------------------------------

Task<bool> reportsItsCancellation() {
    const std::stop_token stop = co_await currentStopToken();
    MainQueue* queue = co_await currentMainQueue();
    co_return stop.stop_requested() && queue != nullptr;
}

TEST_F(TaskTest, CurrentStopTokenFollowsTheFlow) {
    auto task = spawnMain(queue, reportsItsCancellation());
    task.cancel();
    ASSERT_TRUE(finish(task));
    EXPECT_TRUE(task.result());
}

// --- member flows -----------------------------------------------------------------------

// An object owned by shared_ptr whose flow uses its members on both sides of every suspension.
class Counter : public std::enable_shared_from_this<Counter> {
public:
    Counter(ThreadPool& pool, Log log) : pool_(pool), log_(std::move(log)) {}
    // Logged so that a test can see where the owner's release falls relative to the flow's own
    // entries.
    ~Counter() { log_->push_back("destroyed"); }

    // The call makes the frame, which takes hold of the owner, but "started" is logged only when
    // the queue runs the flow. A cancel makes a co_await throw, which skips "ended".
    Task<int> count(int steps) {
        log_->push_back("started");
        for (int i = 0; i < steps; ++i) {
            auto one = [](std::stop_token) { return 1; };
            total_ += co_await background(pool_, std::move(one));
        }
        log_->push_back("ended");
        co_return total_;
    }

private:
    ThreadPool& pool_;
    Log log_;
    int total_ = 0;
};

struct ReleasedOwnerCase {
    std::string name;
    bool cancel;  // the flow is cancelled in the same turn too
    std::vector<std::string> log;
};

// The caller holds the only reference to the owner and lets go of it in the turn that spawned
// the flow, before the flow has run a line.
TEST_F(TaskTest, AMemberFlowKeepsItsOwnerFromTheCallThatMakesIt) {
    const std::vector<ReleasedOwnerCase> cases{
        {"runs to its end", false, {"started", "ended", "destroyed"}},
        {"cancelled", true, {"started", "destroyed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<std::vector<std::string>>();
        auto owner = std::make_shared<Counter>(pool, log);
        // Observes the owner without keeping it alive.
        std::weak_ptr<Counter> watch = owner;
        auto task = spawnMain(queue, owner->count(3));
        owner.reset();
        if (c.cancel) {
            task.cancel();
        }
        // The test's reference is gone and the flow has not begun, so the frame alone keeps the
        // owner.
        EXPECT_FALSE(watch.expired());
        ASSERT_TRUE(finish(task));
        // The spawned task is still in scope here, so the owner must be let go when the flow ends,
        // not when its handle is destroyed.
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(*log, c.log);
        if (c.cancel) {
            EXPECT_TRUE(isCancellation(task.error()));
        } else {
            EXPECT_EQ(task.result(), 3);
        }
    }
}

// The frame holds its owner, so dropping the frame unrun must release it (LeakSanitizer would
// report the owner otherwise).
TEST_F(TaskTest, AMemberFlowWhoseStartIsDroppedReleasesItsOwner) {
    auto log = std::make_shared<std::vector<std::string>>();
    // Held by pointer so that the test can destroy the queue while the posted start is still in
    // it.
    auto dropped = std::make_unique<ManualMainQueue>();
    auto owner = std::make_shared<Counter>(pool, log);
    auto task = spawnMain(*dropped, owner->count(1));
    owner.reset();
    dropped.reset();
    // There is no "started": the body never ran, and destroying the unrun frame released the last
    // reference.
    EXPECT_EQ(*log, (std::vector<std::string>{"destroyed"}));
}

TEST_F(TaskTest, AMemberFlowOfAnObjectNoSharedPtrOwnsIsRefusedAtTheCall) {
    auto log = std::make_shared<std::vector<std::string>>();
    Counter unowned(pool, log);
    // The owner is taken through shared_from_this, which throws when no shared_ptr owns the
    // object. That happens in the call, so no flow is left to run.
    EXPECT_THROW((void)unowned.count(1), std::bad_weak_ptr);
    // Read while unowned is still alive, so its destructor has not logged yet.
    EXPECT_TRUE(log->empty());
}

// --- threads that cannot start ----------------------------------------------------------

Task<std::string> stepWithoutThreads(ThreadPool* pool) {
    auto work = [](std::stop_token) {};
    std::string outcome = "ran";
    try {
        co_await background(*pool, std::move(work));
    } catch (const std::system_error&) {
        outcome = "no thread";
    }
    co_return outcome;
}

// A background step whose thread cannot start fails in the flow; the flow ends, and its work
// must not run, and resume the freed frame, when a thread starts later.
TEST_F(TaskTest, ABackgroundStepWithoutAThreadFailsAndNeverResumesLater) {
    // Shared with the pool's thread starter, so clearing it later lets the same pool start
    // threads.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    ThreadPool refusing(std::chrono::seconds(10), test::refusingWhile(refuse));
    auto task = spawnMain(queue, stepWithoutThreads(&refusing));
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(task.result(), "no thread");

    *refuse = false;
    // Gives the pool a working thread and waits for its work to finish. Had the failed step's work
    // stayed queued, it could run now and post a resumption, which the empty queue below rules
    // out.
    refusing.spawn([](std::stop_token) {}).join();
    EXPECT_EQ(queue.runUntilIdle(), 0u);
}

TEST_F(TaskTest, AFlowWhoseStartIsDroppedIsFreed) {
    auto dropped = std::make_unique<ManualMainQueue>();
    auto task = spawnMain(*dropped, sleeper(clock, OnCancel::Throw));
    dropped.reset();  // LeakSanitizer would report the frame otherwise
    // Dropping the start does not count as an end, so the task stays not done.
    EXPECT_FALSE(task.isDone());
}

}  // namespace
}  // namespace dovra
