// The answer rules of one job's service route, against the stand-in's scripted answers over
// real HTTP, every wait noted and passed in virtual time.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "dictation/ServiceRoute.hpp"
#include "foundation/CancellationError.hpp"
#include "platform/APIError.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"

namespace dovra::test {
namespace {

using nlohmann::json;

json refusal(const char* path, int status, const std::string& code, int times = 1) {
    return {{"path", path}, {"status", status}, {"times", times}, {"json", {{"error", code}}}};
}
// Without `retryAfter` the field is left out of the body altogether, so the route has to fall back
// on its own wait. `state` matters as much as the code: "processing" is waited for, while
// "uncertain" ends the route at the first answer.
json pendingAnswer(const char* path, int times, std::optional<int> retryAfter = std::nullopt,
                   const char* state = "processing") {
    json body = {{"error", "voice_request_pending"}, {"state", state}};
    if (retryAfter) body["retryAfterSeconds"] = *retryAfter;
    return {{"path", path}, {"status", 409}, {"times", times}, {"json", body}};
}
// A connection closed with no answer, which the route reports as status 0 with code "network".
// Zero `times` sets no limit, so each upload of the case is cut, resends included.
json cut(const char* path, int times) { return {{"path", path}, {"times", times}, {"cut", true}}; }

// Each test builds a route over a job saved in the account's pending store, runs it on a second
// thread while the test thread drives the virtual clock, then compares outcome, waits and
// requests.
class ServiceRouteTest : public DictationEngineFixture {
protected:
    // A saved job of the account for real speech.
    ServiceRoute route(bool sent = false) {
        PendingJob job;
        job.requestID = DovraAPI::newRequestID(clock->date());
        job.options = account->voiceOptions(std::nullopt);
        job.sent = sent;
        job.createdAt = clock->date();
        // Saved before the route runs, because the route marks the job sent in this same store and
        // the test reads that mark back from it.
        account->pending().save(job, audio());
        ServiceRoute route;
        route.pipeline = pipeline();
        route.job = job;
        route.uploadAudio = audio();
        return route;
    }
    static const Bytes& audio() {
        static const Bytes encoded = AACEncoder::encode(goForward(), 0.0);
        return encoded;
    }

    // "ok <heard>" (the words without case and punctuation), "<status> <code>" or "cancelled".
    std::string run(const ServiceRoute& route) {
        // The route blocks during its waits, so it needs a thread of its own; this one stays free
        // to pass the time.
        auto outcome = std::async(std::launch::async, [&] {
            try {
                return "ok " + dovra::test::spoken(route.run(account->pending(), {}).heard);
            } catch (const APIError& error) {
                return std::to_string(error.status) + " " + error.code;
            } catch (const CancellationError&) {
                // Spelled as a string because all returns of the lambda must have one type; a bare
                // literal would not compile.
                return std::string("cancelled");
            }
        });
        EXPECT_TRUE(drive([&] {
            // A zero timeout only looks at the future, so the driver gets control back between
            // looks.
            return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        return outcome.get();
    }
};

TEST_F(ServiceRouteTest, AnswerRules) {
    const std::string heard = "ok go forward ten meters";
    // A scripted refusal leaves no result behind, so the question after the wait finds nothing and
    // the take is uploaded again.
    const std::vector<std::string> uploadPollUpload = {kFinishPath, kResultPath, kFinishPath};
    struct Case {
        const char* name;
        bool sent;
        json scripts;
        std::string outcome;
        std::vector<double> waits;
        std::vector<std::string> paths;
        // The transport sends a request again by itself once when a connection it reused is
        // cut before any answer; such resends are counted as one.
        bool resends = false;
    };
    // Seven pending answers have six waits between them: one upload, then six questions. The
    // seventh ends the route without another wait.
    std::vector<std::string> sevenPending = {kFinishPath};
    sevenPending.insert(sevenPending.end(), 6, kResultPath);
    // The service's 12 s is used as given, 0 becomes the default 30, and a billion is capped at
    // 300. Failed uploads are counted across the questions between them: the first cut waits 2 s,
    // the second 6 s, and the third gives up at once.
    const std::vector<Case> cases = {
        {"a sent job asks first; a result it lacks is uploaded",
         true,
         json::array(),
         heard,
         {},
         {kResultPath, kFinishPath}},
        {"pending, retry after 12 s",
         false,
         json::array({pendingAnswer(kFinishPath, 1, 12)}),
         heard,
         {12},
         uploadPollUpload},
        {"pending, retry after 0",
         false,
         json::array({pendingAnswer(kFinishPath, 1, 0)}),
         heard,
         {30},
         uploadPollUpload},
        {"pending, retry after a billion seconds: five minutes",
         false,
         json::array({pendingAnswer(kFinishPath, 1, 1'000'000'000)}),
         heard,
         {300},
         uploadPollUpload},
        {"seven pending answers",
         false,
         json::array({pendingAnswer(kFinishPath, 1), pendingAnswer(kResultPath, 6)}),
         "409 voice_request_pending",
         {30, 30, 30, 30, 30, 30},
         sevenPending},
        {"an uncertain pending answer",
         false,
         json::array({pendingAnswer(kFinishPath, 1, std::nullopt, "uncertain")}),
         "409 voice_request_pending",
         {},
         {kFinishPath}},
        {"503 on the upload waits, then asks",
         false,
         json::array({refusal(kFinishPath, 503, "request_failed")}),
         heard,
         {2},
         uploadPollUpload},
        {"three cut connections",
         false,
         json::array({cut(kFinishPath, 0)}),
         "0 network",
         {2, 6},
         {kFinishPath, kResultPath, kFinishPath, kResultPath, kFinishPath},
         true},
        {"500 usage_limit is never retried",
         false,
         json::array({refusal(kFinishPath, 500, "usage_limit")}),
         "500 usage_limit",
         {},
         {kFinishPath}},
    };
    makeEngine();  // the fixture's pipeline notes its waits through the same driver
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin().reset();
        standin().setStateDocument("tokens", {{"valid", {"token"}}});
        if (!c.scripts.empty()) standin().script(c.scripts);
        {
            // The lists outlive a case; uncleared, the 12 of one case would stand before the 30 of
            // the next.
            std::lock_guard guard(waitsLock);
            waits.clear();
            unpassed.clear();
        }
        const ServiceRoute job = route(c.sent);
        EXPECT_EQ(run(job), c.outcome);
        EXPECT_EQ(notedWaits(), c.waits);
        std::vector<std::string> seen = paths();
        // Merges equal neighbours only, turning a doubled upload back into one. It must stay tied
        // to `resends`: the six questions in a row of the seven pending answers would shrink to
        // one.
        if (c.resends) seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        EXPECT_EQ(seen, c.paths);
        // Every upload was preceded by marking the job sent.
        const auto jobs = pendingJobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_TRUE(jobs[0].sent);
        // The route leaves the job in the store even after a success, so it is removed here to
        // keep the next case's count at one.
        account->pending().remove(job.job.requestID);
    }
}

// Segments the service lost: one upload of the whole take without them, and a second such
// answer is not matched again.
TEST_F(ServiceRouteTest, SegmentsTheServiceLostAreReplacedByTheWholeTakeOnce) {
    // Two refusals exactly: a third upload would be served, and the outcome would then be "ok"
    // instead of the 409.
    standin().script(refusal(kFinishPath, 409, "voice_segment_missing", 2));
    makeEngine();
    ServiceRoute segmented = route();
    // The rest is silence and the full take is speech, so the two uploads differ in size as well
    // as in fields.
    segmented.uploadAudio = AACEncoder::encode(Samples(kRate, 0), 1.0);
    segmented.segmentCount = 4;
    segmented.fullAudio = audio();
    segmented.quietRest = true;
    EXPECT_EQ(run(segmented), "409 voice_segment_missing");
    // The replacement goes out at once, unlike a pending answer or a 503.
    EXPECT_TRUE(notedWaits().empty());
    const auto finishes = standin().requests(kFinishPath);
    ASSERT_EQ(finishes.size(), 2u);
    EXPECT_NE(finishes[0].body.find("name=\"segments\""), std::string::npos);
    EXPECT_NE(finishes[0].body.find("name=\"rest\""), std::string::npos);
    EXPECT_EQ(finishes[1].body.find("name=\"segments\""), std::string::npos);
    EXPECT_EQ(finishes[1].body.find("name=\"rest\""), std::string::npos);
    // The body holds the whole take plus the form's own fields, hence larger than the audio and
    // not equal to it.
    EXPECT_GT(finishes[1].body.size(), audio().size());
}

}  // namespace
}  // namespace dovra::test
