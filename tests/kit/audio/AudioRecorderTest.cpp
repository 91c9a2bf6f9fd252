/*
 * Drives the recorder with a fake capture device, a hand-moved clock and a task queue that runs
 * only when told, so that time and threads are under the test's control. A test starts the
 * recorder, plays buffers through the device, moves the clock and drains the queue, then looks at
 * the take, the meter levels and the temporary folder. The fixture owns the device, the recorder
 * and the list of levels. Stopping is asynchronous: its result comes after stopDelay has passed on
 * the clock and the queue has run.
 */
#include "audio/AudioRecorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/RecorderError.hpp"
#include "foundation/ThreadPool.hpp"
#include "platform/AudioDecoder.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/kit/audio/RecorderTestSupport.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureDevice;
using test::kDesktopMic;
using test::kPlainMic;
using test::ScratchFolder;

// Each test begins with a desktop microphone playing a tone at -20 dBFS. A test that needs another
// input calls useDevice before it starts recording.
class AudioRecorderTest : public ::testing::Test, public test::RecorderEnvironment {
protected:
    AudioRecorderTest() { useDevice(kDesktopMic, test::toneAt(-20)); }

    ~AudioRecorderTest() override {
        // The recorder goes first and the queue is drained after it, so work it left behind runs
        // while levels and the other members still exist.
        recorder.reset();
        queue->runUntilIdle();
    }

    // Swaps in a new device and a recorder bound to it. The old recorder is released before its
    // device is replaced. Levels already collected are kept, so a test that counts them must count
    // from the current size.
    void useDevice(PcmFormat format, test::Signal signal) {
        recorder.reset();
        device = std::make_shared<FakeCaptureDevice>(format, std::move(signal));
        recorder = std::make_shared<AudioRecorder>(device, queue, clock, temp);
        // The callback holds a bare pointer to the fixture, which is why the destructor must empty
        // the queue before the members go.
        recorder->setOnLevel([this](float level) { levels.push_back(level); });
    }

    // Hands the stop task to finish along with stopDelay, the time the recorder holds the take
    // open for late audio. Gives nullopt when there is no take.
    std::optional<RecordedAudio> stopTake() {
        return finish(recorder->stop(), AudioRecorder::stopDelay);
    }

    std::shared_ptr<FakeCaptureDevice> device;
    std::shared_ptr<AudioRecorder> recorder;
    std::vector<float> levels;
};

TEST_F(AudioRecorderTest, TakeIsAPrivateFileHandedBackAsBytes) {
    recorder->start();
    EXPECT_TRUE(recorder->isRecording());
    const std::set<std::string> during = tempFiles();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_TRUE(during.begin()->starts_with("dovra-"));
    // Mode 0600 means that the owner alone can read or write the recording while it lies on disk.
    EXPECT_EQ(ScratchFolder::mode(temp->path() / *during.begin()), 0600u);

    // The device plays whole buffers, so the time played need not be exactly 1.5 s. The expected
    // duration is therefore worked out from the buffer count, at 4096 frames each.
    const std::size_t buffers = device->playSeconds(1.5);
    std::optional<RecordedAudio> take = stopTake();
    ASSERT_TRUE(take.has_value());
    const double played = buffers * 4096.0 / kDesktopMic.sampleRate;
    // The tolerance is 64 samples at 16 kHz, which is 4 ms.
    EXPECT_NEAR(take->duration, played, 64.0 / 16000);
    EXPECT_FALSE(take->silent);
    const DecodedAudio decoded = AudioDecoder::decodeBytes(take->data);
    EXPECT_NEAR(decoded.duration(), take->duration, 1024.0 / 16000);
    // A tone at -20 dBFS has a peak of 0.1 of full scale. The RMS of a sine is its peak over the
    // square root of 2, so about 2317 of 32767 is expected.
    EXPECT_NEAR(test::rms(decoded.samples), 0.1 / std::sqrt(2.0) * 32767, 150);
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(device->runningNow(), 0);
}

TEST_F(AudioRecorderTest, MeterReportsEveryFiftyMillisecondsOnTheClock) {
    recorder->start();
    device->playSeconds(0.2);
    queue->runUntilIdle();
    EXPECT_TRUE(levels.size() == 1 && levels[0] == 0.0f);  // the cancel before the start

    // One millisecond short of the interval must add no report; the next millisecond brings it.
    clock->advance(49ms);
    queue->runUntilIdle();
    EXPECT_EQ(levels.size(), 1u);
    clock->advance(1ms);
    queue->runUntilIdle();
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NEAR(levels[1], test::levelOfToneAt(-20), 0.02);

    // Nothing new captured: the meters hold their reading.
    clock->advance(100ms);
    // 100 ms hold two intervals, so the count goes from 2 to 4 even though no audio came in.
    queue->runUntilIdle();
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_EQ(levels[3], levels[1]);

    // Below -50 dB shows as 0 (once the resampler's tail of the tone is out).
    device->setSignal(test::toneAt(-80));
    // Two rounds are played because the first report may still hold the end of the louder tone.
    // The count goes from 4 to 6, and the last level alone is checked for 0.
    device->playSeconds(0.1);
    clock->advance(50ms);
    queue->runUntilIdle();
    device->playSeconds(0.1);
    clock->advance(50ms);
    queue->runUntilIdle();
    ASSERT_EQ(levels.size(), 6u);
    EXPECT_EQ(levels[5], 0.0f);
}

// peakDbfs is both the level of the tone played and the peak the recorder should report for it.
struct PeakCase {
    const char* name;
    double peakDbfs;
    bool silent;
};

class AudioRecorderSilence : public AudioRecorderTest,
                             public ::testing::WithParamInterface<PeakCase> {};

// The two cases put the limit for silence above -60 dBFS and no higher than -50 dBFS, since a take
// peaking at -50 counts as sound.
TEST_P(AudioRecorderSilence, LoudestMeterPeakDecidesSilence) {
    device->setSignal(test::toneAt(GetParam().peakDbfs));
    recorder->start();
    device->playSeconds(0.5);
    std::optional<RecordedAudio> take = stopTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->silent, GetParam().silent);
    // The peak can still be read after the take has been handed over.
    EXPECT_NEAR(recorder->peak(), GetParam().peakDbfs, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Peaks, AudioRecorderSilence,
                         ::testing::Values(PeakCase{"minus60", -60.0, true},
                                           PeakCase{"minus50", -50.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioRecorderTest, StopWaitsTwoHundredMillisecondsForTheLastAudio) {
    recorder->start();
    device->playSeconds(0.5);
    auto stopped = spawnMain(*queue, recorder->stop());
    // Ready work is run before the clock moves, so that the stop is already waiting. After 199 ms
    // it must still be unfinished.
    queue->runUntilIdle();
    clock->advance(199ms);
    queue->runUntilIdle();
    EXPECT_FALSE(stopped.isDone());
    device->playSeconds(0.1);  // arrives during the wait and is kept
    clock->advance(1ms);
    ASSERT_TRUE(queue->runUntil([&] { return stopped.isDone(); }));
    ASSERT_TRUE(stopped.result().has_value());
    // playedSeconds covers both stretches, about 0.6 s, so a take that lost the late 0.1 s would
    // fall far outside the 4 ms tolerance.
    EXPECT_NEAR(stopped.result()->duration, device->playedSeconds(), 64.0 / 16000);
}

// The owner lets go of the recorder in the turn it asked for the take.
TEST_F(AudioRecorderTest, StopOfARecorderReleasedInTheSameTurnStillHandsBackTheTake) {
    recorder->start();
    device->playSeconds(0.5);
    std::weak_ptr<AudioRecorder> watch = recorder;
    auto stopped = spawnMain(*queue, recorder->stop());
    // With the fixture's reference gone, the pending stop itself has to keep the recorder alive
    // until the take is ready.
    recorder.reset();
    queue->runUntilIdle();
    clock->advance(AudioRecorder::stopDelay);
    ASSERT_TRUE(queue->runUntil([&] { return stopped.isDone(); }));
    ASSERT_TRUE(stopped.result().has_value());
    EXPECT_NEAR(stopped.result()->duration, device->playedSeconds(), 64.0 / 16000);
    // Once the take is out, nothing may hold the recorder any longer, or the input and the file
    // could outlive their owner.
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(device->runningNow(), 0);
}

// act is a plain function pointer, so the lambdas passed for it cannot capture anything.
struct InterruptCase {
    const char* name;
    void (*act)(AudioRecorder&);
    bool recordingAfter;
};

class AudioRecorderInterrupt : public AudioRecorderTest,
                               public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(AudioRecorderInterrupt, TakeCancelledOrReplacedDuringTheWaitGivesNothing) {
    recorder->start();
    device->playSeconds(0.3);
    auto stopped = spawnMain(*queue, recorder->stop());
    queue->runUntilIdle();
    // The action falls between the request to stop and the end of its wait. The stop must then
    // notice that its take is gone and give nothing, not the audio of a newer take.
    GetParam().act(*recorder);
    clock->advance(AudioRecorder::stopDelay);
    ASSERT_TRUE(queue->runUntil([&] { return stopped.isDone(); }));
    EXPECT_FALSE(stopped.result().has_value());
    EXPECT_EQ(recorder->isRecording(), GetParam().recordingAfter);
    // After a new start the one file left belongs to the new take; after a cancel there is none.
    EXPECT_EQ(tempFiles().size(), GetParam().recordingAfter ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, AudioRecorderInterrupt,
    ::testing::Values(InterruptCase{"cancel", [](AudioRecorder& r) { r.cancel(); }, false},
                      InterruptCase{"newStart", [](AudioRecorder& r) { r.start(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioRecorderTest, StopAfterCancelGivesNothing) {
    recorder->start();
    device->playSeconds(0.3);
    recorder->cancel();
    EXPECT_EQ(levels.back(), 0.0f);
    // No clock time is needed here: with no take to wait for, the stop ends at once.
    EXPECT_FALSE(finish(recorder->stop(), 0ms).has_value());
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(AudioRecorderTest, RecordingStopsByItselfAfterAnHour) {
    useDevice(kPlainMic, test::Signal{});
    recorder->start();
    // An hour at 16 kHz is 57,600,000 samples, or 14062.5 buffers. The division drops the half,
    // and the 3 added buffers carry the input 10,240 samples past the limit.
    const std::size_t buffers = (3600 * 16000) / 4096 + 3;
    ASSERT_EQ(device->play(buffers), buffers);
    EXPECT_FALSE(recorder->isRecording());
    // isRecording is already false before the queue runs, but the device is checked only after it
    // has been drained.
    queue->runUntilIdle();
    EXPECT_EQ(device->runningNow(), 0);  // the input is let go

    const std::size_t before = levels.size();
    clock->advance(1s);
    queue->runUntilIdle();
    EXPECT_EQ(levels.size(), before);  // the meter no longer reports

    // A take that ended by itself is still collected with stop, and it is cut at exactly 3600 s
    // although more was played.
    std::optional<RecordedAudio> take = stopTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_DOUBLE_EQ(take->duration, 3600.0);
    const auto decoder = AudioDecoder::openBytes(take->data);
    ASSERT_TRUE(decoder->containerDuration().has_value());
    EXPECT_NEAR(*decoder->containerDuration(), 3600.0, 0.1);
}

TEST_F(AudioRecorderTest, StartWithoutAnInputThrowsUnavailableAndLeavesNoFile) {
    device->setStartFails(true);
    try {
        recorder->start();
        FAIL() << "start succeeded";
    } catch (const RecorderError& error) {
        EXPECT_EQ(error.kind, RecorderError::Kind::unavailable);
    }
    EXPECT_EQ(device->opens(), 2);  // with the bit rate, then without
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(tempFiles().empty());
}

// grant is what the user would answer if asked, answer is the result expected, and asked is how
// many requests should reach the device.
struct PermissionCase {
    const char* name;
    MicrophoneAuthorization status;
    bool grant;
    bool answer;
    int asked;
};

class AudioRecorderPermission : public AudioRecorderTest,
                                public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(AudioRecorderPermission, AsksOnlyWhenNotDetermined) {
    const PermissionCase& c = GetParam();
    device->setAuthorization(c.status, c.grant);
    EXPECT_EQ(AudioRecorder::isAuthorized(*device),
              c.status == MicrophoneAuthorization::authorized);
    // Declared before the task that uses it, so the pool is destroyed after the task.
    ThreadPool pool;
    auto asked = spawnMain(*queue, AudioRecorder::requestPermission(device, &pool));
    ASSERT_TRUE(queue->runUntil([&] { return asked.isDone(); }));
    EXPECT_EQ(asked.result(), c.answer);
    EXPECT_EQ(device->accessRequests(), c.asked);
}

// The denied and restricted cases set grant to true on purpose: if the recorder asked anyway, the
// wrong answer and the request count would both show it.
INSTANTIATE_TEST_SUITE_P(
    States, AudioRecorderPermission,
    ::testing::Values(
        PermissionCase{"authorized", MicrophoneAuthorization::authorized, false, true, 0},
        PermissionCase{"denied", MicrophoneAuthorization::denied, true, false, 0},
        PermissionCase{"restricted", MicrophoneAuthorization::restricted, true, false, 0},
        PermissionCase{"askedAndGranted", MicrophoneAuthorization::notDetermined, true, true, 1},
        PermissionCase{"askedAndRefused", MicrophoneAuthorization::notDetermined, false, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dovra
