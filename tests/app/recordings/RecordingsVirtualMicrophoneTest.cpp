// A meeting captured from the virtual microphone of a sound server the test starts, stored and
// transcribed by the stand-in.

#include "RecordingsModelFixture.hpp"

#include "foundation/SystemClock.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "tests/audio/VirtualMicrophone.hpp"

namespace dovra::test {
namespace {

using ::testing::HasSubstr;

using RecordingsVirtualMicrophoneTest = RecordingsModelFixture;

TEST_F(RecordingsVirtualMicrophoneTest, ACaptureFromTheMicrophoneIsStoredAndTranscribed) {
    VirtualMicrophone sound;
    const std::filesystem::path played = scratch / "played.wav";
    writeWav(played, Take().silence(0.5).speech().silence(0.8).samples);

    // Real time and the real input for this model.
    steps.reset();
    // The fixture's model goes before its replacement is made, since both would work on the same
    // account, queue and lease.
    model.reset();
    RecordingsModel::Dependencies d;
    d.account = account;
    d.queue = queue;
    d.clock = std::make_shared<SystemClock>();
    d.pool = pool;
    d.microphone = std::make_shared<PulseCaptureDevice>(sound.server());
    d.temporary = temp;
    // The lease and the notices are handed over as plain pointers into the fixture, so they have
    // to outlive the model.
    d.lease = &lease;
    d.notifications = &notices;
    d.sync = sync;
    model = RecordingsModel::create(std::move(d));

    runFlow(model->startRecording());
    ASSERT_TRUE(model->isRecording().value());
    const pid_t playback = sound.startPlaying(played);
    // Playback runs in its own process and in real time, so the queue is kept turning until that
    // process ends, for 60 seconds at most. Stopping earlier would cut the speech short.
    ASSERT_TRUE(queue->runUntil([&] { return VirtualMicrophone::finished(playback); },
                                std::chrono::seconds(60)));
    EXPECT_GT(model->recordingSeconds().value(), 2.5);
    model->stopRecording();
    // The stop only starts the saving and transcribing; the stored recording is read once that
    // work is over.
    ASSERT_TRUE(until([&] { return !model->hasWork(); }));

    const Recording recording = only();
    EXPECT_EQ(recording.source, RecordingSource::recording);
    EXPECT_EQ(recording.state, RecordingState::ready);
    EXPECT_THAT(dovra::test::spoken(recording.transcript), HasSubstr("go forward ten meters"));
    EXPECT_EQ(model->message().value(), std::nullopt);
    EXPECT_FALSE(lease.isTaken());
    // The short prefix also covers names such as "dovra-rec-" and "dovra-import-".
    EXPECT_THAT(temporaries("dovra-"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace dovra::test
