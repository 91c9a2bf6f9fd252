// Recovery against what else happens to a job: an answer lost with its connection and found at
// the next account open, which failures block a job from automatic recovery, a network that is
// down, and the engine's own retry of the same job.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/dictation/RecoveryFixture.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

class DictationEngineRecoveryGuards : public RecoveryFixture {
public:
    // A take whose upload the service answers but whose answer is lost with the connection; the
    // send is cancelled while it waits to ask for the result. The job stays for a retry.
    PendingJob takeWithALostAnswer() {
        standin().script({{"path", kFinishPath}, {"then", "serve"}, {"cut", true}});
        if (startTake()) throw std::runtime_error("the take did not start");
        play(Take().speech());
        auto finishing = spawnFinish();
        // The recorder stops after its 0.2 s.
        queue->runUntilIdle();
        clock->advance(std::chrono::milliseconds(200));
        if (!until([&] {
                std::lock_guard guard(waitsLock);
                return !waits.empty();
            })) {
            throw std::runtime_error("the send did not wait");
        }
        {
            std::lock_guard guard(waitsLock);
            unpassed.clear();
        }
        EXPECT_TRUE(clock->waitForWaiters(1));
        EXPECT_TRUE(engine->isSending());
        engine->cancel();
        EXPECT_TRUE(until([&] { return finishing.isDone(); }));
        EXPECT_EQ(finishing.result(), std::nullopt);
        EXPECT_TRUE(engine->state().value().isIdle());
        EXPECT_TRUE(engine->retryAvailable().value());
        if (!engine->lastJob()) throw std::runtime_error("no job kept");
        return *engine->lastJob();
    }
    // How many finish uploads each request id had.
    std::map<std::string, int> finishesByRequest() {
        std::map<std::string, int> counted;
        for (const RecordedRequest& request : standin().requests(kFinishPath)) {
            ++counted[requestIDOf(request)];
        }
        return counted;
    }
};

// The answer of an upload is lost with its connection, the user cancels the wait, and the
// program quits. At the next open of the account, recovery asks for the result, records it at
// the time of the take and removes the job.
TEST_F(DictationEngineRecoveryGuards, AnAnswerLostWithItsConnectionIsRecoveredAtTheNextOpen) {
    makeEngine();
    const PendingJob job = takeWithALostAnswer();
    const std::vector<PendingJob> left = pendingJobs();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].sent);
    EXPECT_EQ(left[0].autoBlocked, std::nullopt);
    EXPECT_TRUE(history().empty());

    engine.reset();
    account.reset();
    account = openAccount();
    makeEngine();
    auto recovering = spawnRecovery();
    ASSERT_TRUE(driveBySeconds([&] { return !recovered.empty(); }));
    EXPECT_EQ(recovered, std::vector<int>{1});
    EXPECT_EQ(paths(), (std::vector<std::string>{kFinishPath, kResultPath}));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].source, "recovered");
    EXPECT_TRUE(endsWithWords(history()[0].text, "go forward ten meters"));
    EXPECT_NEAR(history()[0].createdAt.secondsSince2001, job.createdAt.secondsSince2001, 1e-3);
    EXPECT_TRUE(pendingFiles().empty());
    recovering.cancel();
    EXPECT_TRUE(until([&] { return recovering.isDone(); }));
}

// A final error blocks the job from automatic recovery; a recovery cancelled while the account
// is open (the program quitting) leaves the job as it was, and so does a failure that may pass.
TEST_F(DictationEngineRecoveryGuards, WhichFailuresBlockAJob) {
    struct Case {
        const char* name;
        json script;
        bool cancelInTheWait;
        bool blocked;
    };
    const std::vector<Case> cases = {
        {"a 400 on the poll",
         {{"path", kResultPath}, {"status", 400}, {"json", {{"error", "bad_request"}}}},
         false,
         true},
        {"a 500 on the poll, three times",
         {{"path", kResultPath}, {"status", 500}, {"times", 3}, {"json", {{"error", "internal"}}}},
         false,
         false},
        {"recovery cancelled in a pending wait",
         {{"path", kResultPath},
          {"status", 409},
          {"times", 0},
          {"json", {{"error", "voice_request_pending"}, {"retryAfterSeconds", 30}}}},
         true,
         false},
    };
    makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        standin().script(c.script);
        {
            std::lock_guard guard(waitsLock);
            waits.clear();
            unpassed.clear();
        }
        const PendingJob job = storeJob(600, true);
        auto recovering = spawnRecovery();
        if (c.cancelInTheWait) {
            ASSERT_TRUE(until([&] {
                std::lock_guard guard(waitsLock);
                return !waits.empty();
            }));
            ASSERT_TRUE(clock->waitForWaiters(1));
            recovering.cancel();
            // Ends at once: no time moves.
            ASSERT_TRUE(until([&] { return recovering.isDone(); }));
        } else {
            // The pass ends, and recovery sleeps until the next.
            ASSERT_TRUE(driveBySeconds([&] { return clock->pendingTimers() == 1; }));
            recovering.cancel();
            ASSERT_TRUE(until([&] { return recovering.isDone(); }));
        }
        EXPECT_FALSE(engine->isRecoveringPending());
        const std::optional<PendingJob> after = stored(job);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->autoBlocked.value_or(false), c.blocked);
        EXPECT_TRUE(history().empty());
        account->pending().remove(job.requestID);
    }
}

// With the network down, a pass spends the job's attempts and fails; no answer is not final, so
// the job stays as it was for the next pass. Once the network is back, the history list's retry
// delivers it.
TEST_F(DictationEngineRecoveryGuards, ANetworkDownLeavesTheJobForLater) {
    makeEngine();
    standin().script(json::array({{{"path", kFinishPath}, {"times", 0}, {"cut", true}},
                                  {{"path", kResultPath}, {"times", 0}, {"cut", true}}}));
    const PendingJob job = storeJob(600, false);
    auto recovering = spawnRecovery();
    ASSERT_TRUE(driveBySeconds([&] { return clock->pendingTimers() == 1; }));
    EXPECT_EQ(notedWaits(), (std::vector<double>{2, 6}));
    const std::optional<PendingJob> after = stored(job);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->sent);
    EXPECT_EQ(after->autoBlocked, std::nullopt);
    recovering.cancel();
    ASSERT_TRUE(until([&] { return recovering.isDone(); }));

    standin().clear();
    const std::optional<std::string> text = runOn(engine->retryPending(job.requestID));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters"));
    EXPECT_TRUE(pendingFiles().empty());
}

// The job kept for the engine's retry is the one a pass recovers: the retry and the restart are
// refused while the pass runs, and once it has recovered the job no retry is offered. The
// request went up once and was recorded once.
TEST_F(DictationEngineRecoveryGuards, ARetryDuringAPassIsRefused) {
    makeEngine();
    const PendingJob job = takeWithALostAnswer();
    standin().script({{"path", kResultPath}, {"then", "serve"}, {"hold", true}});
    auto recovering = spawnRecovery();
    ASSERT_TRUE(until([&] { return standin().held(kResultPath) == 1; }));
    EXPECT_TRUE(engine->isRecoveringPending());
    EXPECT_EQ(runFlow(engine->retry("dictation", DictationOwner::app)), std::nullopt);
    EXPECT_EQ(runFlow(engine->restart("dictation", DictationOwner::app)), std::nullopt);
    EXPECT_TRUE(engine->state().value().isIdle());
    EXPECT_TRUE(engine->retryAvailable().value());
    standin().release(kResultPath);

    ASSERT_TRUE(driveBySeconds([&] { return !recovered.empty(); }));
    EXPECT_FALSE(engine->retryAvailable().value());
    EXPECT_FALSE(engine->lastJob());
    EXPECT_EQ(runFlow(engine->retry("dictation", DictationOwner::app)), std::nullopt);
    EXPECT_EQ(finishesByRequest(), (std::map<std::string, int>{{job.requestID, 1}}));
    EXPECT_EQ(paths(), (std::vector<std::string>{kFinishPath, kResultPath}));
    EXPECT_EQ(history().size(), 1u);
    recovering.cancel();
    EXPECT_TRUE(until([&] { return recovering.isDone(); }));
}

// The history list's operations on the job kept for the engine's retry: whichever brings it to
// an end, recovered, restarted or discarded, takes the retry away, so the same request is not
// sent and recorded again.
TEST_F(DictationEngineRecoveryGuards, TheHistoryListsOperationsTakeTheRetryAway) {
    struct Case {
        const char* name;
        double age;
        std::function<void(DictationEngineRecoveryGuards&, const PendingJob&)> operate;
        std::size_t entries;
    };
    const std::vector<Case> cases = {
        {"retried", 600,
         [](auto& t, const PendingJob& job) {
             EXPECT_TRUE(t.runOn(t.engine->retryPending(job.requestID)).has_value());
         },
         1},
        {"restarted", 90'000,
         [](auto& t, const PendingJob& job) {
             EXPECT_TRUE(t.runOn(t.engine->restartPending(job.requestID)).has_value());
         },
         1},
        {"discarded", 600,
         [](auto& t, const PendingJob& job) { t.runOn(t.engine->discardPending(job.requestID)); },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeEngine();
        const std::size_t entries = history().size();
        const PendingJob job = storeJob(c.age, true);
        engine->fail(job, VoiceFailure(NextAction::retry, "message", "network"), false);
        ASSERT_TRUE(engine->retryAvailable().value());
        c.operate(*this, job);
        EXPECT_FALSE(engine->retryAvailable().value());
        EXPECT_FALSE(engine->lastJob());
        const std::size_t requests = paths().size();
        EXPECT_EQ(runFlow(engine->retry("dictation", DictationOwner::app)), std::nullopt);
        EXPECT_EQ(runFlow(engine->restart("dictation", DictationOwner::app)), std::nullopt);
        EXPECT_EQ(paths().size(), requests);
        EXPECT_EQ(history().size(), entries + c.entries);
        EXPECT_TRUE(pendingFiles().empty());
    }
}

}  // namespace
}  // namespace dovra::test
