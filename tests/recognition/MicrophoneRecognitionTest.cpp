// Real speech played through a virtual microphone (a PulseAudio daemon of the test's own)
// into the streaming recorder, heard live by the on-device recognizer.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "audio/StreamingRecorder.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "platform/MoonshineBackend.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/kit/audio/SpeechFixture.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/SpokenWords.hpp"
#include "tests/support/StandingClock.hpp"

namespace dovra {
namespace {

using test::kGoForward;

TEST(MicrophoneRecognition, SpeechPlayedIntoTheMicrophoneIsHeardLive) {
    if (!std::filesystem::exists(kGoForward)) GTEST_SKIP() << "needs pocketsphinx-testdata";
    test::ScratchFolder scratch;
    // A little quiet before and a pause after, as someone speaking into a microphone.
    const auto wav = scratch.path() / "goforward.wav";
    test::runProgram({"sox", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw",
                      kGoForward.string(), wav.string(), "pad", "0.3", "1.0"});

    test::VirtualMicrophone microphone;
    auto device = std::make_shared<PulseCaptureDevice>(microphone.server());
    auto queue = std::make_shared<ManualMainQueue>();
    auto clock = std::make_shared<SystemClock>();
    auto temp = std::make_shared<PrivateTempDir>(scratch.path() / "private");

    ASSERT_TRUE(DeviceRecognizer::make("en-US"));
    // Its time limit passes only with the decode's end: the test is about what is heard, and a
    // sanitized decode on a busy machine can outrun any fixed limit.
    auto backend = MoonshineBackend::make("en-US", std::make_shared<test::StandingClock>());
    ASSERT_TRUE(backend);
    auto recognizer = std::make_shared<DeviceRecognizer>(backend);
    auto recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
    recorder->start(recognizer);
    const pid_t playback = microphone.startPlaying(wav);
    ASSERT_TRUE(queue->runUntil([&] { return test::VirtualMicrophone::finished(playback); }));
    auto stopping = spawnMain(*queue, recorder->stop());
    ASSERT_TRUE(queue->runUntil([&] { return stopping.isDone(); }));
    ASSERT_TRUE(stopping.result().has_value());

    const auto outcome = recognizer->finish(30.0);
    ASSERT_EQ(outcome.kind, DeviceRecognizer::Outcome::Kind::text);
    EXPECT_EQ(test::spoken(outcome.text), "go forward ten meters");
    queue->runUntilIdle();
}

}  // namespace
}  // namespace dovra
