// Recovery of pending jobs: which jobs a pass takes and how each is brought to an end, the
// schedule of automatic passes, and the history list's retry, restart and discard.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dictation/RecoverySchedule.hpp"
#include "tests/dictation/RecoveryFixture.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

json pendingAnswer(std::int64_t retryAfter, const char* state) {
    return {{"path", kResultPath},
            {"status", 409},
            {"times", 0},
            {"json",
             {{"error", "voice_request_pending"},
              {"state", state},
              {"retryAfterSeconds", retryAfter}}}};
}

class DictationEngineRecovery : public RecoveryFixture {};

// With automatic recovery off nothing is touched and recovery ends at its first look; the
// history list's retry still brings the job to an end.
TEST_F(DictationEngineRecovery, AutoRecoveryOffEndsAtOnceWhileRetryPendingWorks) {
    account->setAutoRecoveryEnabled(false);
    const PendingJob job = storeJob(100, false);
    makeEngine();
    auto recovering = spawnRecovery();
    ASSERT_TRUE(until([&] { return recovering.isDone(); }));
    EXPECT_TRUE(paths().empty());
    EXPECT_TRUE(recovered.empty());
    EXPECT_EQ(stored(job), job);

    const std::optional<std::string> text = runOn(engine->retryPending(job.requestID));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters"));
    EXPECT_FALSE(hasFiles(job));
}

// Which jobs automatic recovery takes: one it may still resume and that is not blocked. A job
// never sent goes up again under its own request id and is recorded at the time it was made.
TEST_F(DictationEngineRecovery, TheJobsAutomaticRecoveryTakes) {
    struct Case {
        const char* name;
        double age;
        bool blocked;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"never sent, younger than 86,100 s", 86'000, false, true},
        {"older than 86,100 s", 86'200, false, false},
        {"blocked from automatic recovery", 100, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        recovered.clear();
        makeEngine();
        const std::size_t entries = history().size();
        const PendingJob job = storeJob(c.age, false, std::nullopt, c.blocked);
        auto recovering = spawnRecovery();
        ASSERT_TRUE(driveBySeconds([&] { return recovering.isDone(); }));
        if (!c.taken) {
            EXPECT_TRUE(paths().empty());
            EXPECT_TRUE(recovered.empty());
            EXPECT_EQ(stored(job), job);
            account->pending().remove(job.requestID);
            continue;
        }
        EXPECT_EQ(recovered, std::vector<int>{1});
        const std::vector<RecordedRequest> finishes = standin().requests(kFinishPath);
        ASSERT_EQ(finishes.size(), 1u);
        EXPECT_EQ(requestIDOf(finishes[0]), job.requestID);
        EXPECT_EQ(paths(), std::vector<std::string>{kFinishPath});
        ASSERT_EQ(history().size(), entries + 1);
        const HistoryEntry entry = history()[0];
        EXPECT_EQ(entry.source, "recovered");
        EXPECT_NEAR(entry.createdAt.secondsSince2001, job.createdAt.secondsSince2001, 1e-3);
        EXPECT_TRUE(endsWithWords(entry.text, "go forward ten meters"));
        EXPECT_EQ(dovra::test::spoken(entry.heardText.value_or("")), "go forward ten meters");
        EXPECT_TRUE(pendingFiles().empty());
    }
}

// How a job is recovered: a sent job is asked for its result, and one the service does not hold
// is uploaded again (marked sent first); a job whose device text never reached the service is
// polished from that text, which becomes the heard text.
TEST_F(DictationEngineRecovery, HowAJobIsRecovered) {
    struct Case {
        const char* name;
        bool sent;
        std::optional<std::string> deviceText;
        std::vector<std::string> paths;
        std::optional<std::string> heard;  // none: what the service heard
    };
    const std::vector<Case> cases = {
        {"sent, its result missing", true, std::nullopt, {kResultPath, kFinishPath}, std::nullopt},
        {"not sent, with a device text",
         false,
         "go forward ten meters",
         {kPolishPath},
         "go forward ten meters"},
        // The device recogniser stopped where it expected more; the recovered text is closed.
        {"not sent, with a device text left open",
         false,
         "go forward ten meters,",
         {kPolishPath},
         "go forward ten meters,"},
        {"sent, with a device text the service already had",
         true,
         "go forward ten meters",
         {kResultPath, kFinishPath},
         std::nullopt},
    };
    makeEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        const PendingJob job = storeJob(600, c.sent, c.deviceText);
        const std::optional<std::string> text = runOn(engine->retryPending(job.requestID));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(paths(), c.paths);
        const HistoryEntry entry = history()[0];
        EXPECT_EQ(entry.text, *text);
        EXPECT_FALSE(entry.text.ends_with(',')) << entry.text;
        EXPECT_EQ(entry.source, "recovered");
        if (c.heard) {
            EXPECT_EQ(entry.heardText, *c.heard);
        } else {
            EXPECT_EQ(dovra::test::spoken(entry.heardText.value_or("")), "go forward ten meters");
        }
        if (c.deviceText && !c.sent) {
            const std::vector<RecordedRequest> polished = standin().requests(kPolishPath);
            ASSERT_EQ(polished.size(), 1u);
            EXPECT_EQ(polished[0].header("x-dovra-polish-request"), *job.deviceRequestID);
        } else {
            EXPECT_EQ(requestIDOf(standin().requests(kFinishPath).at(0)), job.requestID);
        }
        EXPECT_FALSE(hasFiles(job));
    }
}

// A result that stays pending: six waits of the answer's retry-after (30 s when below 1, at most
// 300 s), then the seventh answer fails the job; an uncertain one is not waited for. The
// pending answer is final for automatic recovery: the job is blocked from it.
TEST_F(DictationEngineRecovery, AResultPendingEveryTime) {
    struct Case {
        const char* name;
        json script;
        std::vector<double> waits;
    };
    const std::vector<Case> cases = {
        {"retry after 5 s", pendingAnswer(5, "processing"), std::vector<double>(6, 5.0)},
        {"retry after 0", pendingAnswer(0, "processing"), std::vector<double>(6, 30.0)},
        {"retry after a billion seconds", pendingAnswer(1'000'000'000, "processing"),
         std::vector<double>(6, 300.0)},
        {"uncertain", pendingAnswer(5, "uncertain"), {}},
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
        EXPECT_EQ(runOn(engine->retryPending(job.requestID)), std::nullopt);
        EXPECT_EQ(notedWaits(), c.waits);
        EXPECT_EQ(paths(), std::vector<std::string>(c.waits.size() + 1, kResultPath));
        const std::optional<PendingJob> after = stored(job);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->autoBlocked, true);
        EXPECT_FALSE(engine->isRecoveringPending());
        account->pending().remove(job.requestID);
    }
}

// Restarting a job: one the service may still answer is left alone; one too old for that is
// saved as a new job, under a new id, before the old one goes, and recorded as of now.
TEST_F(DictationEngineRecovery, RestartPending) {
    makeEngine();
    const PendingJob resumable = storeJob(1'000, true);
    EXPECT_EQ(runOn(engine->restartPending(resumable.requestID)), std::nullopt);
    EXPECT_EQ(runOn(engine->restartPending("v1.1.unknown")), std::nullopt);
    EXPECT_EQ(stored(resumable), resumable);
    EXPECT_TRUE(paths().empty());

    const PendingJob old = storeJob(90'000, true, "go forward", true);
    const Date now = clock->date();
    const std::optional<std::string> text = runOn(engine->restartPending(old.requestID));
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters"));
    // The new job goes straight to its upload; the old device text is not carried over.
    EXPECT_EQ(paths(), std::vector<std::string>{kFinishPath});
    const std::string fresh = requestIDOf(standin().requests(kFinishPath).at(0));
    EXPECT_NE(fresh, old.requestID);
    EXPECT_FALSE(hasFiles(old));
    ASSERT_EQ(history().size(), 1u);
    EXPECT_NEAR(history()[0].createdAt.secondsSince2001, now.secondsSince2001, 1.0);
    EXPECT_EQ(pendingJobs(), std::vector<PendingJob>{resumable});
}

// Discarding is refused while a pass runs, whichever job it names; afterwards it removes the job.
TEST_F(DictationEngineRecovery, DiscardPendingDuringAPassKeepsTheJob) {
    makeEngine();
    const PendingJob first = storeJob(900, false);
    const PendingJob second = storeJob(600, false);
    standin().script({{"path", kFinishPath}, {"then", "serve"}, {"hold", true}});
    auto retrying = spawnMain(*queue, engine->retryPending(first.requestID));
    ASSERT_TRUE(until([&] { return standin().held(kFinishPath) == 1; }));
    EXPECT_TRUE(engine->isRecoveringPending());
    runFlow(engine->discardPending(second.requestID));
    runFlow(engine->discardPending(first.requestID));
    EXPECT_TRUE(hasFiles(second));
    EXPECT_TRUE(hasFiles(first));
    standin().release(kFinishPath);
    ASSERT_TRUE(drive([&] { return retrying.isDone(); }));
    EXPECT_TRUE(retrying.result().has_value());
    EXPECT_FALSE(hasFiles(first));
    EXPECT_TRUE(hasFiles(second));
    runFlow(engine->discardPending(second.requestID));
    EXPECT_TRUE(pendingFiles().empty());
}

// The first job fails: the pass ends there, the second is not attempted and nobody hears of a
// pass that recovered nothing. The failed job is blocked (a 400 is final); the next pass takes
// the second.
TEST_F(DictationEngineRecovery, TheFirstFailureEndsThePass) {
    makeEngine();
    const PendingJob first = storeJob(900, true);
    const PendingJob second = storeJob(600, false);
    standin().script(
        {{"path", kResultPath}, {"status", 400}, {"json", {{"error", "bad_request"}}}});
    const Clock::TimePoint began = clock->now();
    auto recovering = spawnRecovery();
    // The first pass ends, and the next waits its 60 s.
    ASSERT_TRUE(driveBySeconds([&] { return !paths().empty() && clock->pendingTimers() == 1; }));
    EXPECT_EQ(paths(), std::vector<std::string>{kResultPath});
    EXPECT_TRUE(recovered.empty());
    EXPECT_EQ(stored(second), second);
    EXPECT_EQ(stored(first)->autoBlocked, true);

    ASSERT_TRUE(driveBySeconds([&] { return !recovered.empty(); }));
    EXPECT_EQ(recovered, std::vector<int>{1});
    EXPECT_EQ(since(began), 60.0);
    EXPECT_EQ(paths(), (std::vector<std::string>{kResultPath, kFinishPath}));
    EXPECT_FALSE(hasFiles(second));
    EXPECT_TRUE(hasFiles(first));
    // Only a blocked job is left: the next look ends recovery.
    ASSERT_TRUE(driveBySeconds([&] { return recovering.isDone(); }));
    EXPECT_EQ(paths().size(), 2u);
}

// A pass that comes while a take records recovers nothing and the schedule goes on; the next
// pass takes the job.
TEST_F(DictationEngineRecovery, APassWhileRecordingWaitsForTheNext) {
    makeEngine();
    const PendingJob job = storeJob(600, false);
    ASSERT_EQ(startTake(), std::nullopt);
    const std::size_t timers = clock->pendingTimers();
    const Clock::TimePoint began = clock->now();
    auto recovering = spawnRecovery();
    // The first pass is over once recovery sleeps until the next.
    ASSERT_TRUE(until([&] { return clock->pendingTimers() == timers + 1; }));
    EXPECT_TRUE(paths().empty());
    EXPECT_EQ(stored(job), job);
    engine->cancel();
    ASSERT_TRUE(driveBySeconds([&] { return !recovered.empty(); }));
    EXPECT_EQ(recovered, std::vector<int>{1});
    EXPECT_EQ(since(began), 60.0);
    EXPECT_FALSE(hasFiles(job));
    recovering.cancel();
    EXPECT_TRUE(until([&] { return recovering.isDone(); }));
}

// The passes start 0, 60, 180, 480, 1380, 3180 and 6780 s after the call when they take no
// time, each wait counted from the end of the pass before; a pass that waits 2 and 6 s for its
// retries moves every later one. After the seventh pass recovery ends.
TEST_F(DictationEngineRecovery, TheScheduleOfPasses) {
    EXPECT_EQ(RecoverySchedule::delays, (std::array<double, 7>{0, 60, 120, 300, 900, 1800, 3600}));
    struct Case {
        const char* name;
        json script;
        std::size_t callsPerPass;
        std::vector<double> starts;
    };
    const std::vector<Case> cases = {
        {"passes that take no time",
         {{"path", kResultPath},
          {"status", 500},
          {"times", 0},
          {"json", {{"error", "usage_limit"}}}},
         1,
         {0, 60, 180, 480, 1380, 3180, 6780}},
        {"passes of 8 s",
         {{"path", kResultPath},
          {"status", 503},
          {"times", 0},
          {"json", {{"error", "request_failed"}}}},
         3,
         {0, 68, 196, 504, 1412, 3220, 6828}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        standin().script(c.script);
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        auto noted = std::make_shared<NotedVoiceCalls>(
            std::make_shared<DovraVoiceCalls>(account->api()), clock);
        voiceService = noted;
        makeEngine();
        const PendingJob job = storeJob(60, true);
        const Clock::TimePoint began = clock->now();
        auto recovering = spawnRecovery();
        ASSERT_TRUE(driveBySeconds([&] { return recovering.isDone(); }));
        const std::vector<NotedVoiceCalls::Call> calls = noted->calls();
        ASSERT_EQ(calls.size(), c.starts.size() * c.callsPerPass);
        std::vector<double> starts;
        for (std::size_t i = 0; i < calls.size(); i += c.callsPerPass) {
            starts.push_back(std::chrono::duration<double>(calls[i].at - began).count());
        }
        EXPECT_EQ(starts, c.starts);
        // A failure that a later pass may overcome does not block the job.
        EXPECT_EQ(stored(job)->autoBlocked, std::nullopt);
        EXPECT_TRUE(recovered.empty());
        account->pending().remove(job.requestID);
    }
}

}  // namespace
}  // namespace dovra::test
