#include "dictation/VoicePipeline.hpp"
#include "foundation/CancellationError.hpp"
#include "platform/APIError.hpp"
#include "tests/dictation/DictationHttpFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra::test {
namespace {

using nlohmann::json;

constexpr const char* kPolish = "/v1/polish";

// A `times` of 0 repeats the answer without end: `pending(0)` serves all nine requests of the
// first test.
json refusal(int status, const std::string& code, int times = 1) {
    return {{"path", kPolish}, {"status", status}, {"times", times}, {"json", {{"error", code}}}};
}
json pending(int times = 1) { return refusal(409, "voice_request_pending", times); }
json polished(const std::string& text) {
    return {{"path", kPolish}, {"json", {{"text", text}, {"strength", 3}}}};
}

// Runs the pipeline's polish on its own thread and lets every wait it reaches pass in virtual
// time, noting the waits.
class VoicePipelineHttp : public DictationHttpFixture {
protected:
    VoicePipeline pipeline(int attempts = 3) {
        return VoicePipeline{calls_, attempts,
                             [this, sleep = VoicePipeline::clockSleep(clock_)](
                                 double seconds, std::stop_token stop) {
                                 {
                                     // The lock ends before the sleep starts; held through it, it
                                     // would block `lastWait()`, and the clock would never be
                                     // advanced.
                                     std::lock_guard guard(mutex_);
                                     // Noted before sleeping, so once the clock reports a waiter,
                                     // `waits_` already holds its length.
                                     waits_.push_back(seconds);
                                 }
                                 sleep(seconds, std::move(stop));
                             }};
    }

    // "ok <text>", "<status> <code>" or "cancelled".
    std::string runPassingWaits(const VoicePipeline& voice, bool cancelAtFirstWait = false) {
        std::stop_source stop;
        auto outcome = std::async(std::launch::async, [&voice, token = stop.get_token()] {
            try {
                return "ok " + voice.run("heard on the device", options(), "v1.1.a", token);
            } catch (const APIError& error) {
                return std::to_string(error.status) + " " + error.code;
            } catch (const CancellationError&) {
                return std::string("cancelled");
            }
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (outcome.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < limit) {
            // The short timeout returns to the loop condition, so a run that ends without another
            // wait is noticed.
            if (!clock_->waitForWaiters(1, std::chrono::milliseconds(20))) continue;
            if (cancelAtFirstWait) {
                // The clock is not advanced here, so only the stop token can end the wait. Further
                // rounds may repeat the request, which has no effect.
                stop.request_stop();
                continue;
            }
            clock_->advance(durationFromSeconds(lastWait()));
        }
        return outcome.get();
    }

    // Needs at least one noted wait, as `back()` on an empty vector is undefined.
    double lastWait() {
        std::lock_guard guard(mutex_);
        return waits_.back();
    }
    std::vector<double> waits() {
        std::lock_guard guard(mutex_);
        return waits_;
    }
    std::size_t polishRequests() { return standin().requests(kPolish).size(); }

    std::mutex mutex_;
    std::vector<double> waits_;
};

// Pending answers don't use up the three attempts: eight waits lie between nine requests, and the
// ninth refusal is thrown.
TEST_F(VoicePipelineHttp, PendingEveryTimeWaitsEightTimesThenGivesUp) {
    standin().script(pending(0));
    EXPECT_EQ(runPassingWaits(pipeline()), "409 voice_request_pending");
    EXPECT_EQ(waits(), (std::vector<double>{3, 6, 30, 30, 30, 30, 30, 30}));
    EXPECT_EQ(polishRequests(), 9u);
}

TEST_F(VoicePipelineHttp, AnUncertainPendingAnswerIsThrownAtOnce) {
    standin().script({{"path", kPolish},
                      {"status", 409},
                      {"json", {{"error", "voice_request_pending"}, {"state", "uncertain"}}}});
    EXPECT_EQ(runPassingWaits(pipeline()), "409 voice_request_pending");
    EXPECT_TRUE(waits().empty());
    EXPECT_EQ(polishRequests(), 1u);
}

// The pending wait starts its own series at 3 instead of going on to the 6 that a second server
// error would get.
TEST_F(VoicePipelineHttp, AServerErrorWithoutReasonGivesWayToAPendingAnswer) {
    standin().script(json::array({refusal(503, "request_failed"), pending(), polished("Done.")}));
    EXPECT_EQ(runPassingWaits(pipeline()), "ok Done.");
    EXPECT_EQ(waits(), (std::vector<double>{2, 3}));
}

// The earlier 503 is thrown, not the 409 that followed it, so the scripted "Done." is never
// requested.
TEST_F(VoicePipelineHttp, AServerErrorWithAReasonIsThrownWhenPendingFollows) {
    standin().script(json::array({refusal(503, "overloaded"), pending(), polished("Done.")}));
    EXPECT_EQ(runPassingWaits(pipeline()), "503 overloaded");
    EXPECT_EQ(waits(), (std::vector<double>{2}));
    EXPECT_EQ(polishRequests(), 2u);
}

TEST_F(VoicePipelineHttp, ThreeServerErrorsWaitTwoAndSixThenThrow) {
    standin().script(refusal(500, "request_failed", 0));
    EXPECT_EQ(runPassingWaits(pipeline()), "500 request_failed");
    EXPECT_EQ(waits(), (std::vector<double>{2, 6}));
    EXPECT_EQ(polishRequests(), 3u);
}

// The pending answer costs no attempt, so a second request goes out; its 500 uses the only one and
// is thrown without a wait.
TEST_F(VoicePipelineHttp, OneAttemptRetriesNothingButStillWaitsForPending) {
    standin().script(json::array({pending(), refusal(500, "request_failed")}));
    EXPECT_EQ(runPassingWaits(pipeline(1)), "500 request_failed");
    EXPECT_EQ(waits(), (std::vector<double>{3}));
    EXPECT_EQ(polishRequests(), 2u);
}

// All three refusals carry the header, yet the first two waits stay 3 and 6. The third would be 30
// without it, and is held to 300 instead of 1000000000.
TEST_F(VoicePipelineHttp, AHugeRetryAfterWaitsFiveMinutes) {
    json longWait = pending(3);
    longWait["headers"] = {{"Retry-After", "1000000000"}};
    standin().script(json::array({longWait, polished("Finally.")}));
    EXPECT_EQ(runPassingWaits(pipeline()), "ok Finally.");
    EXPECT_EQ(waits(), (std::vector<double>{3, 6, 300}));
}

TEST_F(VoicePipelineHttp, ACancelDuringAWaitEndsAtOnceAndSendsNothingMore) {
    standin().script(pending(0));
    EXPECT_EQ(runPassingWaits(pipeline(), true), "cancelled");
    EXPECT_EQ(waits(), (std::vector<double>{3}));
    EXPECT_EQ(polishRequests(), 1u);
}

}  // namespace
}  // namespace dovra::test
