#include "audio/MicrophoneTake.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "audio/InputLease.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/Uuid.hpp"
#include "tests/kit/audio/RecorderTestSupport.hpp"
#include "tests/support/FakeCaptureDevice.hpp"

namespace dovra {
namespace {

using test::FakeCaptureDevice;

// The fake microphone, whose question to the user stays open until the test answers it: what
// happens to the model meanwhile is what the re-check is for.
class AskingMicrophone final : public CaptureDevice {
public:
    explicit AskingMicrophone(std::shared_ptr<FakeCaptureDevice> device)
        : device_(std::move(device)) {}

    std::unique_ptr<CaptureStream> open() override { return device_->open(); }
    std::optional<PcmFormat> inputFormat() override { return device_->inputFormat(); }
    MicrophoneAuthorization authorization() override { return device_->authorization(); }
    bool requestAccess(std::stop_token stop) override {
        asked_.set_value();
        answer_.wait();
        return device_->requestAccess(std::move(stop));
    }

    void waitUntilAsked() { asked_.get_future().wait(); }
    void answer() { answered_.set_value(); }

private:
    std::shared_ptr<FakeCaptureDevice> device_;
    std::promise<void> asked_;
    std::promise<void> answered_;
    std::shared_future<void> answer_ = answered_.get_future().share();
};

class MicrophoneTakeTest : public ::testing::Test {
protected:
    void TearDown() override { queue.runUntilIdle(); }

    MicrophoneTake take(std::shared_ptr<CaptureDevice> microphone, bool wanted = true) {
        auto flow = spawnMain(queue, takeMicrophone(&lease, token, std::move(microphone), pool,
                                                    [wanted] { return wanted; }));
        EXPECT_TRUE(queue.runUntil([&] { return flow.isDone(); }));
        return flow.result();
    }

    ManualMainQueue queue;
    std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    std::shared_ptr<FakeCaptureDevice> device =
        std::make_shared<FakeCaptureDevice>(test::kPlainMic);
    InputLease lease;
    Uuid token = Uuid::random();
};

struct AnswerCase {
    const char* name;
    MicrophoneAuthorization status;
    bool grant;
    bool wanted;
    MicrophoneTake take;
    int asked;
};

class MicrophoneTakeAnswers : public MicrophoneTakeTest,
                              public ::testing::WithParamInterface<AnswerCase> {};

// The lease is the caller's from the start whatever the answer: only `ready` keeps it in use,
// and the caller gives it back on the others.
TEST_P(MicrophoneTakeAnswers, LeaseThenPermissionThenTheCallersCheck) {
    const AnswerCase& c = GetParam();
    device->setAuthorization(c.status, c.grant);
    EXPECT_EQ(take(device, c.wanted), c.take);
    EXPECT_EQ(device->accessRequests(), c.asked);
    EXPECT_TRUE(lease.isHeld(token));
}

INSTANTIATE_TEST_SUITE_P(
    States, MicrophoneTakeAnswers,
    ::testing::Values(
        AnswerCase{"authorized", MicrophoneAuthorization::authorized, false, true,
                   MicrophoneTake::ready, 0},
        AnswerCase{"askedAndGranted", MicrophoneAuthorization::notDetermined, true, true,
                   MicrophoneTake::ready, 1},
        AnswerCase{"askedAndRefused", MicrophoneAuthorization::notDetermined, false, true,
                   MicrophoneTake::denied, 1},
        AnswerCase{"denied", MicrophoneAuthorization::denied, true, true, MicrophoneTake::denied,
                   0},
        // A refusal is told even when the caller has moved on: it is the user's own answer.
        AnswerCase{"deniedAndNoLongerWanted", MicrophoneAuthorization::denied, true, false,
                   MicrophoneTake::denied, 0},
        AnswerCase{"grantedButNoLongerWanted", MicrophoneAuthorization::notDetermined, true, false,
                   MicrophoneTake::stale, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MicrophoneTakeTest, AnInputInUseIsRefusedBeforeAnythingIsAsked) {
    const Uuid other = Uuid::random();
    ASSERT_TRUE(lease.acquire(other));
    device->setAuthorization(MicrophoneAuthorization::notDetermined, true);
    EXPECT_EQ(take(device), MicrophoneTake::inputBusy);
    EXPECT_EQ(device->accessRequests(), 0);
    EXPECT_TRUE(lease.isHeld(other));
}

// Nothing else may start over the input while the user answers: the lease is taken before the
// question, and a take whose lease or flow went meanwhile does not start.
TEST_F(MicrophoneTakeTest, WhatChangedWhileTheUserAnsweredMakesTheTakeStale) {
    enum class Meanwhile { nothing, leaseGivenBack, flowStopped };
    for (Meanwhile meanwhile :
         {Meanwhile::nothing, Meanwhile::leaseGivenBack, Meanwhile::flowStopped}) {
        SCOPED_TRACE(static_cast<int>(meanwhile));
        token = Uuid::random();
        device->setAuthorization(MicrophoneAuthorization::notDetermined, true);
        auto asking = std::make_shared<AskingMicrophone>(device);
        auto flow =
            spawnMain(queue, takeMicrophone(&lease, token, asking, pool, [] { return true; }));
        queue.runUntilIdle();
        asking->waitUntilAsked();
        EXPECT_TRUE(lease.isHeld(token));
        EXPECT_FALSE(lease.acquire(Uuid::random()));
        if (meanwhile == Meanwhile::leaseGivenBack) lease.release(token);
        if (meanwhile == Meanwhile::flowStopped) flow.cancel();
        asking->answer();
        ASSERT_TRUE(queue.runUntil([&] { return flow.isDone(); }));
        if (meanwhile == Meanwhile::flowStopped) {
            // A stopped flow ends as every stopped flow does; the lease is the caller's to give
            // back, as on any other end.
            EXPECT_THROW(flow.result(), CancellationError);
            EXPECT_TRUE(lease.isHeld(token));
        } else {
            EXPECT_EQ(flow.result(), meanwhile == Meanwhile::nothing ? MicrophoneTake::ready
                                                                     : MicrophoneTake::stale);
        }
        lease.release(token);
    }
}

}  // namespace
}  // namespace dovra
