/*
 * Checks how work run on a thread pool reports back to a coroutine on the main queue: a
 * PoolOutcome tells a value, a failure and a cancellation apart, so the awaiting flow does not
 * have to catch. The tests spawn the call on a manual queue, which advances only when a test runs
 * it, while the work itself runs on real pool threads. Log lines are captured as well, because
 * what stays out of the log is part of the contract.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PoolCall.hpp"
#include "foundation/Task.hpp"
#include "foundation/ThreadPool.hpp"

namespace dovra {
namespace {

class PoolCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Debug lets the lower levels through too, so an empty list of lines means that nothing
        // was logged at any of them.
        log::setLevel(LogLevel::Debug);
        log::setSinkForTesting([this](LogLevel level, std::string_view line) {
            lines.push_back({level, std::string(line)});
        });
    }
    void TearDown() override {
        // Flows still queued are finished while the sink and the fixture's members exist.
        queue.runUntilIdle();
        log::setSinkForTesting(nullptr);
        log::setLevel(LogLevel::Warn);
    }

    // Turns the queue until the flow is done and then returns its outcome. The check is an EXPECT
    // because a fatal assertion needs a function that returns void.
    template <typename T>
    PoolOutcome<T> run(Task<PoolOutcome<T>> call) {
        SpawnedTask<PoolOutcome<T>> flow = spawnMain(queue, std::move(call));
        EXPECT_TRUE(queue.runUntil([&] { return flow.isDone(); }));
        return flow.result();
    }

    struct Line {
        LogLevel level;
        std::string text;
    };
    ManualMainQueue queue;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::vector<Line> lines;
};

TEST_F(PoolCallTest, WorkThatTakesAnswersItsValueAndLogsNothing) {
    auto answer = [](std::stop_token) { return std::string("kept"); };
    PoolOutcome<std::string> outcome = run(callInPool(pool, answer, "test: nothing was read"));
    ASSERT_TRUE(outcome.took());
    EXPECT_EQ(*outcome.value, "kept");
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.failed());

    // Work without a result has no value to compare, so took() alone tells that it finished.
    auto nothing = [](std::stop_token) {};
    PoolOutcome<void> done = run(callInPool(pool, nothing, "test: nothing was written"));
    EXPECT_TRUE(done.took());
    EXPECT_TRUE(lines.empty());
}

// The line names the operation and the failure's kind: the message of a foreign exception may
// carry what the user handed over, so it never reaches the log.
TEST_F(PoolCallTest, AFailureIsKeptAndLoggedOnceByItsKindOnly) {
    auto fails = [](std::stop_token) -> int {
        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                "secret words the user dictated");
    };
    PoolOutcome<int> outcome = run(callInPool(pool, fails, "test: a term was not added"));
    EXPECT_FALSE(outcome.took());
    EXPECT_FALSE(outcome.cancelled);
    ASSERT_TRUE(outcome.failed());
    // The outcome keeps the thrown exception itself, so rethrowing it gives back the original
    // type.
    EXPECT_THROW(std::rethrow_exception(outcome.failure), std::system_error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::Warn);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(lines[0].text.rfind("test: a term was not added: ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[0].text.find("secret"), std::string::npos) << lines[0].text;
}

// An empty operation name turns the log line off, and the failure is then found only in the
// outcome.
TEST_F(PoolCallTest, WithoutAnOperationNameAFailureIsLeftToTheCallerToLog) {
    auto fails = [](std::stop_token) { throw std::runtime_error("refused"); };
    PoolOutcome<void> outcome = run(callInPool(pool, fails, ""));
    EXPECT_TRUE(outcome.failed());
    EXPECT_TRUE(lines.empty());
}

// A flow of its own around the call. The pool and the work live in the coroutine's frame while it
// waits; ran points into the test, which therefore has to outlive the flow.
Task<PoolOutcome<int>> cancelledBeforeTheCall(std::shared_ptr<ThreadPool> pool, bool* ran) {
    auto work = [ran](std::stop_token) {
        *ran = true;
        return 1;
    };
    co_return co_await callInPool(pool, work, "test: not reached");
}

// A stop while the work runs, and one before it starts, both come back as cancelled, neither
// as a failure, and neither is logged: a closing model is not an error.
TEST_F(PoolCallTest, ACancelledFlowIsNeitherAFailureNorLogged) {
    // A promise cannot be copied, so sharing it keeps the lambda that captures it copyable.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    // Reports that it is running, spins until a stop is requested and then answers with
    // CancellationError, as cooperative work does.
    auto stops = [started](std::stop_token stop) -> int {
        started->set_value();
        while (!stop.stop_requested()) std::this_thread::yield();
        throw CancellationError();
    };
    SpawnedTask<PoolOutcome<int>> during =
        spawnMain(queue, callInPool(pool, stops, "test: not logged"));
    queue.runUntilIdle();  // starts the flow, which hands the work to the pool
    // Without this wait the cancel could arrive before the work began, which is the second case
    // below. Blocking here is harmless, because the work does not need the main queue to start.
    running.wait();
    during.cancel();
    ASSERT_TRUE(queue.runUntil([&] { return during.isDone(); }));
    EXPECT_TRUE(during.result().cancelled);
    EXPECT_FALSE(during.result().failed());

    bool ran = false;
    SpawnedTask<PoolOutcome<int>> before = spawnMain(queue, cancelledBeforeTheCall(pool, &ran));
    // The queue has not been turned since the spawn, so the flow is cancelled before its body
    // begins and the work is never handed over.
    before.cancel();
    ASSERT_TRUE(queue.runUntil([&] { return before.isDone(); }));
    EXPECT_TRUE(before.result().cancelled);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace dovra
