/*
 * Drives VoicePipeline's finish and finishText against a scripted service and checks which calls
 * they make, what they upload and how long they wait between attempts. A test fills the two queues
 * of outcomes, runs the pipeline, then compares the service's notes and the recorded waits. No
 * time passes, as the wait function just writes down the seconds. The last test checks the wait
 * tables directly.
 */
#include "dictation/VoicePipeline.hpp"
#include "platform/APIError.hpp"
#include "service/VoiceOptions.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dovra {
namespace {

// A service that answers the finish upload and the result poll from queues of outcomes and
// notes every call.
class QueuedService final : public VoiceService {
public:
    struct Upload {
        Bytes audio;
        std::int64_t segments;
        bool quiet;
        bool operator==(const Upload&) const = default;
    };
    using Outcome = std::function<VoiceTextResult()>;

    // Outcomes are used from the front, so the order of pushing is the order of answers. The two
    // queues are separate: an upload never takes an outcome meant for a result poll.
    std::deque<Outcome> uploads;
    std::deque<Outcome> results;
    std::vector<std::string> calls;
    std::vector<Upload> uploaded;

    static Outcome text(std::string text) {
        return [text] { return VoiceTextResult{text, text, std::nullopt}; };
    }
    // The error is thrown when the outcome runs, not when it is queued. The return type has to be
    // written out, because a lambda that just throws would be deduced as void and would not fit
    // Outcome.
    static Outcome failure(std::int64_t status, std::string code) {
        return [status, code]() -> VoiceTextResult { throw APIError(status, code); };
    }

    VoiceTextResult finish(const Bytes& audio, const VoiceOptions&, const std::string&,
                           std::int64_t segments, bool restQuiet, const ProgressHandler&,
                           std::stop_token) override {
        // The call is noted before the outcome runs, so calls that end in an exception are counted
        // too.
        calls.push_back("finish");
        uploaded.push_back({audio, segments, restQuiet});
        return next(uploads);
    }
    VoiceTextResult result(const std::string&, const VoiceOptions&, std::stop_token) override {
        calls.push_back("result");
        return next(results);
    }

    // The paths tested here go through finish and result. The remaining methods of the interface
    // throw, so a call to one of them does not pass for an answer.
    std::string finishBasic(const Bytes&, const VoiceOptions&, const std::string&,
                            std::stop_token) override {
        throw std::logic_error("not used");
    }
    std::string finishExtended(const Bytes&, const VoiceOptions&, const std::string&, std::int64_t,
                               std::stop_token) override {
        throw std::logic_error("not used");
    }
    std::string resultText(const std::string&, const VoiceOptions&, std::stop_token) override {
        throw std::logic_error("not used");
    }
    std::string polishText(const std::string&, const VoiceOptions&, const std::string&,
                           std::stop_token) override {
        throw std::logic_error("not used");
    }
    VoiceTextResult finishDetailed(const Bytes&, const VoiceOptions&, const std::string&,
                                   std::int64_t, const ProgressHandler&, std::stop_token) override {
        throw std::logic_error("not used");
    }

private:
    static VoiceTextResult next(std::deque<Outcome>& queue) {
        if (queue.empty()) throw std::logic_error("no outcome left");
        // The outcome is moved out and popped before it runs: one that throws is used up as well,
        // and the next call gets the next answer.
        Outcome outcome = std::move(queue.front());
        queue.pop_front();
        return outcome();
    }
};

class VoicePipelineFinish : public ::testing::Test {
protected:
    // The wait function captures the fixture, so the pipeline must not outlive the test. The
    // service is shared, which lets the test read its notes after the temporary pipeline is gone.
    VoicePipeline pipeline() {
        return VoicePipeline{
            service_, 3, [this](double seconds, std::stop_token) { waits_.push_back(seconds); }};
    }

    std::shared_ptr<QueuedService> service_ = std::make_shared<QueuedService>();
    std::vector<double> waits_;
    const Bytes rest_ = bytesOf("rest");
    const Bytes whole_ = bytesOf("whole take");
};

// With the fourth argument true the pipeline asks for a result before it uploads anything. The 404
// "voice_result_missing" then leads straight to the upload, with the prepare callback run once and
// no wait.
TEST_F(VoicePipelineFinish, AMissingResultIsUploadedAtOnce) {
    service_->results.push_back(QueuedService::failure(404, "voice_result_missing"));
    service_->uploads.push_back(QueuedService::text("hello"));
    int prepared = 0;
    const std::string text =
        pipeline().finishText(rest_, VoiceOptions{}, "v1.1.a", true, std::nullopt,
                              [&](std::stop_token) { ++prepared; }, {});
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(service_->calls, (std::vector<std::string>{"result", "finish"}));
    EXPECT_EQ(prepared, 1);
    EXPECT_TRUE(waits_.empty());
}

TEST_F(VoicePipelineFinish, MissingSegmentsSendTheWholeTakeInstead) {
    service_->uploads.push_back(QueuedService::failure(409, "voice_segment_missing"));
    service_->uploads.push_back(QueuedService::text("hello"));
    const VoiceTextResult result =
        pipeline().finish(rest_, VoiceOptions{}, "v1.1.a", false,
                          VoicePipeline::UploadedSegments{2, whole_}, true, {}, {}, {});
    EXPECT_EQ(result.text, "hello");
    // The first upload is the rest, sent with two segments already uploaded and the quiet flag as
    // given. The second is the whole take, so it counts no earlier segments and drops the flag.
    EXPECT_EQ(service_->uploaded,
              (std::vector<QueuedService::Upload>{{rest_, 2, true}, {whole_, 0, false}}));
    EXPECT_TRUE(waits_.empty());
}

// The same 404 that starts an upload when it answers a result poll must end the run when it
// answers the upload itself, or the pipeline could go on uploading.
TEST_F(VoicePipelineFinish, AFailedUploadIsNeverTakenForAMissingResult) {
    service_->uploads.push_back(QueuedService::failure(404, "voice_result_missing"));
    EXPECT_THROW(
        pipeline().finish(rest_, VoiceOptions{}, "v1.1.a", false, std::nullopt, false, {}, {}, {}),
        APIError);
    EXPECT_EQ(service_->calls, (std::vector<std::string>{"finish"}));
}

TEST_F(VoicePipelineFinish, PendingAnswersAreAskedForAgainUpToSixWaits) {
    // This is the first pending answer. Each of the six polls below follows a wait, so seven
    // answers make six waits.
    service_->uploads.push_back(QueuedService::failure(409, "voice_request_pending"));
    for (int i = 0; i < 6; ++i) {
        service_->results.push_back(QueuedService::failure(409, "voice_request_pending"));
    }
    // The seventh pending answer takes the transient rule, which refuses a 409.
    EXPECT_THROW(
        pipeline().finish(rest_, VoiceOptions{}, "v1.1.a", false, std::nullopt, false, {}, {}, {}),
        APIError);
    EXPECT_EQ(waits_, std::vector<double>(6, 30.0));
    // Pending answers lead to polls, never to a second upload of the same audio.
    EXPECT_EQ(service_->uploaded.size(), 1u);
}

// The upload may have arrived although its answer was lost, so the pipeline polls for the result
// and does not send the audio again. The waits are transientWait(0) and transientWait(1).
TEST_F(VoicePipelineFinish, TransientFailuresAskForTheResult) {
    service_->uploads.push_back(QueuedService::failure(0, "network"));
    service_->results.push_back(QueuedService::failure(503, "request_failed"));
    service_->results.push_back(QueuedService::text("there"));
    EXPECT_EQ(pipeline().finishText(rest_, VoiceOptions{}, "v1.1.a", false, std::nullopt, {}, {}),
              "there");
    EXPECT_EQ(waits_, (std::vector<double>{2.0, 6.0}));
    EXPECT_EQ(service_->calls, (std::vector<std::string>{"finish", "result", "result"}));
}

// The transient wait grows from 2 to 6 to 15 seconds and stays there. A pending wait of zero or
// less becomes 30 seconds, and a longer one than 300 is cut to 300.
TEST(VoicePipelineWaits, TransientAndPendingTables) {
    EXPECT_EQ(VoicePipeline::transientWait(0), 2.0);
    EXPECT_EQ(VoicePipeline::transientWait(1), 6.0);
    EXPECT_EQ(VoicePipeline::transientWait(2), 15.0);
    EXPECT_EQ(VoicePipeline::transientWait(9), 15.0);
    EXPECT_EQ(VoicePipeline::pendingWait(0), 30.0);
    EXPECT_EQ(VoicePipeline::pendingWait(-4), 30.0);
    EXPECT_EQ(VoicePipeline::pendingWait(1), 1.0);
    EXPECT_EQ(VoicePipeline::pendingWait(300), 300.0);
    EXPECT_EQ(VoicePipeline::pendingWait(1'000'000'000), 300.0);
}

}  // namespace
}  // namespace dovra
