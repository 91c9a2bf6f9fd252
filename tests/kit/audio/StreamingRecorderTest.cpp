/*
 * Drives the recorder through whole takes against a fake microphone, with a hand-run main queue
 * and a clock that moves only when a test moves it. Played buffers go through the recorder into a
 * sample buffer in memory and a private AAC file, and a stop hands back both results. Work posted
 * to the main queue shows only after the queue has run, and a stop during a running take also
 * needs the clock moved by the stop delay. Later tests cover what outlives a take: a capture kept
 * ready, a held session and the callbacks for its closing.
 */
#include "audio/StreamingRecorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/RecorderError.hpp"
#include "platform/AudioDecoder.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/kit/audio/FakeRecognitionBackend.hpp"
#include "tests/kit/audio/RecorderTestSupport.hpp"
#include "tests/kit/audio/SpeechFixture.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;
using test::FakeCaptureDevice;
using test::kDesktopMic;
using test::kHeadsetMic;
using test::kPlainMic;
using test::ScratchFolder;

// Frames a run of 4,096-frame buffers of `format` gives at 16 kHz.
double capturedSamples(std::size_t buffers, const PcmFormat& format) {
    // Kept as a double because one buffer rarely gives a whole count: at 48 kHz it is 4096 * 16000
    // / 48000 = 1365.33 samples, so ten give 13653.3.
    return static_cast<double>(buffers) * 4096.0 * 16000.0 / format.sampleRate;
}

// The resampler holds back a few samples at any moment.
constexpr double kResamplerSlack = 64;
// One AAC frame.
constexpr double kAacFrame = 1024;

class StreamingRecorderTest : public ::testing::Test, public test::RecorderEnvironment {
protected:
    StreamingRecorderTest() { useDevice(kDesktopMic, test::toneAt(-12)); }

    // The recorder goes first, then the queue runs what is still posted while `levels` and the
    // device exist; the level callback holds a bare `this`.
    ~StreamingRecorderTest() override {
        recorder.reset();
        queue->runUntilIdle();
    }

    // May be called again inside a test to change the microphone. The level callback belongs to
    // one recorder, so it has to be set anew on each.
    void useDevice(PcmFormat format, test::Signal signal) {
        recorder.reset();
        device = std::make_shared<FakeCaptureDevice>(format, std::move(signal));
        recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
        recorder->setOnLevel([this](float level) { levels.push_back(level); });
    }

    // Plays both sides of the stop: the queue runs until the flow waits, then the clock moves by
    // exactly the delay. Without that move the flow of a running take would not end.
    std::optional<StreamingRecorder::Take> stopTake() {
        return finish(recorder->stop(), StreamingRecorder::stopDelay);
    }

    std::shared_ptr<FakeCaptureDevice> device;
    std::shared_ptr<StreamingRecorder> recorder;
    std::vector<float> levels;
};

TEST_F(StreamingRecorderTest, SpeechTakeDecodesBackWithTheSourceDurationAndEnvelope) {
    auto speech = std::make_shared<test::SpeechFixture>(test::makeSpeechFixture(scratch.path()));
    // The lambda shares ownership of the speech, since the device keeps the signal beyond this
    // statement.
    device->setSignal([speech](double t, int channel) { return speech->at(t, channel); });

    recorder->start();
    // Read before any buffer is played: the file must exist, under its final name and mode, as
    // soon as `start` returns.
    const std::set<std::string> during = tempFiles();
    ASSERT_EQ(during.size(), 1u);
    const std::string name = *during.begin();
    EXPECT_TRUE(name.starts_with("dovra-") && name.ends_with(".m4a")) << name;
    EXPECT_EQ(name.size(), 6u + 36u + 4u);
    // Readable and writable by the owner alone, since the file holds recorded speech.
    EXPECT_EQ(ScratchFolder::mode(temp->path() / name), 0600u);

    // Rounded up so that the end of the speech is played too. For example, 144,000 frames / 4096 =
    // 35.16 gives 36 buffers, and the fixture answers silence past its end.
    const auto buffers = static_cast<std::size_t>(std::ceil(speech->frames() / 4096.0));
    ASSERT_EQ(device->play(buffers), buffers);
    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());

    const RecordedAudio& audio = take->first;
    const SampleBuffer& samples = *take->second.buffer;
    EXPECT_FALSE(audio.silent);
    EXPECT_NEAR(static_cast<double>(samples.total()), capturedSamples(buffers, kDesktopMic),
                kResamplerSlack);
    // The duration comes from the sample count and not from the clock, which moved only by the
    // stop delay here.
    EXPECT_DOUBLE_EQ(audio.duration, static_cast<double>(samples.total()) / 16000.0);
    EXPECT_TRUE(samples.isComplete());

    const DecodedAudio decoded = AudioDecoder::decodeBytes(audio.data);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(samples.total()),
                kAacFrame);
    const std::vector<std::int16_t> source = speech->mono16k();
    // Envelopes are compared because lossy coding changes single samples but keeps the course of
    // loudness. The samples in memory have not been through AAC, so their bound below is stricter.
    EXPECT_GT(test::correlation(test::envelope(source, 320), test::envelope(decoded.samples, 320)),
              0.95);
    EXPECT_GT(
        test::correlation(test::envelope(source, 320), test::envelope(samples.samples(0), 320)),
        0.98);
    // The take carries the encoded bytes itself, so the file is gone by the time the caller has
    // them.
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StreamingRecorderTest, LevelsReachMainAtMostEveryFiftyMilliseconds) {
    recorder->start();
    // Drops whatever starting reported, so the counts below begin with the first played buffer.
    levels.clear();
    device->play(5);
    queue->runUntilIdle();
    // Five buffers arrive at one and the same clock time, so only the first may report.
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NEAR(levels[0], test::levelOfToneAt(-12), 0.03);

    // 49 ms is still too early; the further 1 ms below makes exactly 50, which is enough.
    clock->advance(49ms);
    device->play(1);
    queue->runUntilIdle();
    EXPECT_EQ(levels.size(), 1u);

    clock->advance(1ms);
    device->play(1);
    queue->runUntilIdle();
    EXPECT_EQ(levels.size(), 2u);

    recorder->pause();
    // Checked without running the queue: pausing reports the zero level directly. It is the third
    // entry, and the buffers played while paused must add none, however much time has passed.
    EXPECT_EQ(levels.back(), 0.0f);
    clock->advance(1s);
    device->play(3);
    queue->runUntilIdle();
    EXPECT_EQ(levels.size(), 3u);
}

struct SilenceCase {
    const char* name;
    std::optional<double> peakDbfs;  // none: digital silence
    bool silent;
};

class StreamingRecorderSilence : public StreamingRecorderTest,
                                 public ::testing::WithParamInterface<SilenceCase> {};

// The bound lies between the two tones: a peak of -56 dBFS still counts as silent, one of -54 does
// not. An empty signal stands for digital silence.
TEST_P(StreamingRecorderSilence, LoudestSampleDecidesSilence) {
    const SilenceCase& c = GetParam();
    device->setSignal(c.peakDbfs ? test::toneAt(*c.peakDbfs) : test::Signal{});
    recorder->start();
    device->playSeconds(1.0);
    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_EQ(take->first.silent, c.silent);
}

INSTANTIATE_TEST_SUITE_P(Peaks, StreamingRecorderSilence,
                         ::testing::Values(SilenceCase{"zeros", std::nullopt, true},
                                           SilenceCase{"minus56", -56.0, true},
                                           SilenceCase{"minus54", -54.0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingRecorderTest, LongTakeKeeps615SecondsInMemoryAndAllOfItInTheFile) {
    // This microphone already delivers 16 kHz mono, so frames and stored samples correspond one to
    // one.
    useDevice(kPlainMic, test::toneAt(-20, 300));
    recorder->start();
    // Integer division rounded up: 11,200,000 frames / 4096 = 2734.4 becomes 2735 buffers, or
    // 11,202,560 frames, a little over 700 seconds.
    const std::size_t buffers = (700 * 16000 + 4095) / 4096;
    ASSERT_EQ(device->play(buffers), buffers);
    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());

    const SampleBuffer& samples = *take->second.buffer;
    EXPECT_NEAR(static_cast<double>(samples.total()), buffers * 4096.0, kResamplerSlack);
    EXPECT_GE(samples.total(), 11'200'000u - 64u);
    EXPECT_FALSE(samples.isComplete());
    // 615 s * 16,000 samples = 9,840,000. Later samples are counted in `total` and written to the
    // file but cannot be read from memory.
    EXPECT_EQ(samples.samples(0).size(), 9'840'000u);
    EXPECT_TRUE(samples.samples(9'840'000).empty());
    // A range across the limit is cut to its stored part, here the last 10 of the 20 samples asked
    // for.
    EXPECT_EQ(samples.samples(9'839'990, 9'840'010).size(), 10u);
    EXPECT_DOUBLE_EQ(take->first.duration, static_cast<double>(samples.total()) / 16000.0);

    const DecodedAudio decoded = AudioDecoder::decodeBytes(take->first.data);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()), static_cast<double>(samples.total()),
                kAacFrame);
}

struct InputChangeCase {
    const char* name;
    PcmFormat next;
    // True when the new format differs: the recognizer is cancelled and gets no more audio, while
    // the recording itself goes on.
    bool dropsRecognizer;
};

class StreamingRecorderInputChange : public StreamingRecorderTest,
                                     public ::testing::WithParamInterface<InputChangeCase> {};

TEST_P(StreamingRecorderInputChange, TakeGoesOnOnTheNewInput) {
    const InputChangeCase& c = GetParam();
    auto backend = std::make_shared<test::FakeRecognitionBackend>(clock);
    auto recognizer = std::make_shared<DeviceRecognizer>(backend);
    recorder->start(recognizer);
    device->play(10);

    device->changeInput(c.next);
    // The recorder reopens the input from the main queue, so the queue has to run before the new
    // capture can take buffers.
    ASSERT_TRUE(queue->runUntil([&] { return device->starts() == 2; }));
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_EQ(recorder->reopens(), 1);
    EXPECT_EQ(recorder->inputFormat(), c.next);
    ASSERT_EQ(device->play(10), 10u);

    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());
    // With the headset this is 13653.3 + 14860.8, about 28514 samples. The slack is doubled
    // because samples may be held back on each of the two inputs.
    EXPECT_NEAR(static_cast<double>(take->second.buffer->total()),
                capturedSamples(10, kDesktopMic) + capturedSamples(10, c.next),
                2 * kResamplerSlack);
    const DecodedAudio decoded = AudioDecoder::decodeBytes(take->first.data);
    EXPECT_NEAR(static_cast<double>(decoded.samples.size()),
                static_cast<double>(take->second.buffer->total()), kAacFrame);

    EXPECT_EQ(recognizer->isIncomplete(), c.dropsRecognizer);
    EXPECT_EQ(backend->cancels(), c.dropsRecognizer ? 1 : 0);
    // Ten buffers were played on each input: a kept recognizer gets all 20, a dropped one only
    // those from before the change.
    EXPECT_EQ(backend->appends(), c.dropsRecognizer ? 10 : 20);
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamingRecorderInputChange,
                         ::testing::Values(InputChangeCase{"otherRate", kHeadsetMic, true},
                                           InputChangeCase{"sameFormat", kDesktopMic, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight changes are followed, which with the first start makes nine starts. One buffer is played
// on each capture, so the take holds 9 * 1365.33 = 12288 samples, and the ninth change leaves no
// capture running.
TEST_F(StreamingRecorderTest, NinthInputChangeInATakeIsNotFollowed) {
    recorder->start();
    for (int change = 1; change <= 8; ++change) {
        device->play(1);
        device->changeInput(kDesktopMic);
        ASSERT_TRUE(queue->runUntil([&] { return device->starts() == change + 1; }));
    }
    device->play(1);
    device->changeInput(kDesktopMic);
    queue->runUntilIdle();
    EXPECT_EQ(device->starts(), 9);
    EXPECT_EQ(device->runningNow(), 0);
    EXPECT_EQ(recorder->reopens(), 8);

    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_NEAR(static_cast<double>(take->second.buffer->total()), capturedSamples(9, kDesktopMic),
                9 * kResamplerSlack);

    // The next take starts over with a fresh capture and a fresh count.
    recorder->start();
    EXPECT_EQ(recorder->reopens(), 0);
    EXPECT_EQ(device->runningNow(), 1);
}

TEST_F(StreamingRecorderTest, FailedRebuildKeepsWhatWasCaptured) {
    recorder->start();
    device->play(10);
    // Made unavailable before the change, so the attempt to reopen finds no input. The take stays
    // alive without a capture and can still be stopped for what it holds.
    device->setAvailable(false);
    device->changeInput(kDesktopMic);
    queue->runUntilIdle();
    EXPECT_EQ(device->starts(), 1);
    EXPECT_EQ(levels.back(), 0.0f);

    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_NEAR(static_cast<double>(take->second.buffer->total()), capturedSamples(10, kDesktopMic),
                kResamplerSlack);
}

// --- stopping -----------------------------------------------------------------------------

TEST_F(StreamingRecorderTest, StopWithoutATakeAnswersNothingAtOnce) {
    // The clock is not moved here, so the flow can only be done if it never waited for the stop
    // delay.
    auto stopped = spawnMain(*queue, recorder->stop());
    queue->runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    EXPECT_FALSE(stopped.result().has_value());
}

TEST_F(StreamingRecorderTest, StopWhilePausedAnswersAtOnceWithTheAudioBeforeThePause) {
    recorder->start();
    device->play(10);
    recorder->pause();
    EXPECT_TRUE(recorder->isPaused());
    device->play(10);  // dropped: the sink is closed
    // Again without moving the clock: a paused take has no late audio to wait for.
    auto stopped = spawnMain(*queue, recorder->stop());
    queue->runUntilIdle();
    ASSERT_TRUE(stopped.isDone());
    ASSERT_TRUE(stopped.result().has_value());
    EXPECT_NEAR(static_cast<double>(stopped.result()->second.buffer->total()),
                capturedSamples(10, kDesktopMic), kResamplerSlack);
    EXPECT_EQ(device->runningNow(), 0);
}

TEST_F(StreamingRecorderTest, ResumeTakesAudioInAgain) {
    recorder->start();
    device->play(10);
    recorder->pause();
    device->play(10);
    recorder->resume();
    EXPECT_FALSE(recorder->isPaused());
    device->play(10);
    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());
    // Of the 30 buffers played, the 10 during the pause are missing, and the audio on both sides
    // forms one take.
    EXPECT_NEAR(static_cast<double>(take->second.buffer->total()), capturedSamples(20, kDesktopMic),
                2 * kResamplerSlack);
}

// The owner lets go of the recorder in the turn it asked for the take.
TEST_F(StreamingRecorderTest, StopOfARecorderReleasedInTheSameTurnStillHandsBackTheTake) {
    recorder->start();
    device->play(10);
    std::weak_ptr<StreamingRecorder> watch = recorder;
    auto stopped = spawnMain(*queue, recorder->stop());
    // Only the stop flow can keep the recorder alive from here on, as `watch` is weak. Once the
    // flow has ended it must let go, or `watch` would not expire.
    recorder.reset();
    queue->runUntilIdle();
    clock->advance(StreamingRecorder::stopDelay);
    ASSERT_TRUE(queue->runUntil([&] { return stopped.isDone(); }));
    ASSERT_TRUE(stopped.result().has_value());
    EXPECT_NEAR(static_cast<double>(stopped.result()->second.buffer->total()),
                capturedSamples(10, kDesktopMic), kResamplerSlack);
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(device->runningNow(), 0);
}

struct DuringStopCase {
    const char* name;
    void (*act)(StreamingRecorder&);
    bool recordingAfter;
};

class StreamingRecorderDuringStop : public StreamingRecorderTest,
                                    public ::testing::WithParamInterface<DuringStopCase> {};

// The action falls inside the stop delay, which the assertion on `isDone` makes sure of. When the
// wait ends, the stop must notice that its take is gone and answer nothing, even if a new take is
// running; that new take keeps its own file, hence the one file in the `newStart` case.
TEST_P(StreamingRecorderDuringStop, TakeCancelledOrReplacedDuringTheWaitGivesNothing) {
    recorder->start();
    device->play(10);
    auto stopped = spawnMain(*queue, recorder->stop());
    queue->runUntilIdle();
    ASSERT_FALSE(stopped.isDone());
    GetParam().act(*recorder);
    clock->advance(StreamingRecorder::stopDelay);
    ASSERT_TRUE(queue->runUntil([&] { return stopped.isDone(); }));
    EXPECT_FALSE(stopped.result().has_value());
    EXPECT_EQ(recorder->isRecording(), GetParam().recordingAfter);
    EXPECT_EQ(tempFiles().size(), GetParam().recordingAfter ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Actions, StreamingRecorderDuringStop,
    ::testing::Values(DuringStopCase{"cancel", [](StreamingRecorder& r) { r.cancel(); }, false},
                      DuringStopCase{"discard", [](StreamingRecorder& r) { r.discard(); }, false},
                      DuringStopCase{"newStart", [](StreamingRecorder& r) { r.start(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamingRecorderTest, CancelKeepsTheCaptureOpenAndRemovesTheFile) {
    recorder->start();
    device->play(3);
    recorder->cancel();
    EXPECT_FALSE(recorder->isRecording());
    // Cancelling ends the take but not the capture; outside ready mode it is `discard` that stops
    // the device.
    EXPECT_EQ(device->runningNow(), 1);
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(levels.back(), 0.0f);
    recorder->discard();
    EXPECT_EQ(device->runningNow(), 0);
}

struct StartFailureCase {
    const char* name;
    void (*breakDevice)(FakeCaptureDevice&);
};

class StreamingRecorderStartFailure : public StreamingRecorderTest,
                                      public ::testing::WithParamInterface<StartFailureCase> {};

// Whichever way the device fails, the caller sees the same error kind, and no half-started take,
// file or running capture is left. The try block is there to look at that kind.
TEST_P(StreamingRecorderStartFailure, StartThrowsUnavailableAndLeavesNothing) {
    GetParam().breakDevice(*device);
    try {
        recorder->start();
        FAIL() << "start succeeded";
    } catch (const RecorderError& error) {
        EXPECT_EQ(error.kind, RecorderError::Kind::unavailable);
    }
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(device->runningNow(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StreamingRecorderStartFailure,
    ::testing::Values(
        StartFailureCase{"noInput", [](FakeCaptureDevice& d) { d.setAvailable(false); }},
        StartFailureCase{"refusesToStart", [](FakeCaptureDevice& d) { d.setStartFails(true); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ready and held modes -----------------------------------------------------------------

TEST_F(StreamingRecorderTest, ReadyModeKeepsOneCaptureAcrossTakes) {
    recorder->prepareReady();
    EXPECT_TRUE(recorder->isReady());
    recorder->start();
    // Still one after the start: the take uses the capture that `prepareReady` opened.
    EXPECT_EQ(device->opens(), 1);
    device->play(5);
    std::optional<StreamingRecorder::Take> take = stopTake();
    ASSERT_TRUE(take.has_value());
    EXPECT_TRUE(recorder->isReady());
    EXPECT_EQ(device->runningNow(), 1);
    EXPECT_EQ(levels.back(), 0.0f);

    recorder->start();
    EXPECT_EQ(device->opens(), 1);
    // Unlike outside ready mode, discarding a take here leaves the mode on.
    recorder->discard();
    EXPECT_TRUE(recorder->isReady());
}

TEST_F(StreamingRecorderTest, PreparingReadyAgainStopsTheOldCaptureFirstWithoutClosing) {
    recorder->prepareReady();
    int closes = 0;
    recorder->whenClosed([&] { ++closes; });
    recorder->prepareReady();
    EXPECT_EQ(device->opens(), 2);
    // Never two at once: the old capture stops before its replacement starts. The swap does not
    // count as a close, so the waiting callback stays registered until `leaveReady`.
    EXPECT_EQ(device->mostRunningAtOnce(), 1);
    EXPECT_EQ(device->runningNow(), 1);
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(recorder->isReady());

    recorder->leaveReady();
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(recorder->isReady());
    EXPECT_EQ(device->runningNow(), 0);
}

TEST_F(StreamingRecorderTest, LostReadyCaptureIsReportedAndTheNextStartFails) {
    int lost = 0;
    recorder->setOnEngineLost([&] { ++lost; });
    recorder->prepareReady();
    device->loseInput();
    queue->runUntilIdle();
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(recorder->isReady());
    EXPECT_EQ(device->opens(), 1);  // ready mode does not rebuild by itself
    // While the ready capture is lost, a start fails instead of opening one of its own;
    // `prepareReady` has to be called again.
    EXPECT_THROW(recorder->start(), RecorderError);

    recorder->prepareReady();
    EXPECT_TRUE(recorder->isReady());
    // In ready mode without a take even a mere change of input counts as a loss, whereas a running
    // take follows it.
    device->changeInput(kHeadsetMic);
    queue->runUntilIdle();
    EXPECT_EQ(lost, 2);
}

TEST_F(StreamingRecorderTest, FailedPrepareReadyLeavesTheModeAsItWas) {
    device->setStartFails(true);
    EXPECT_THROW(recorder->prepareReady(), RecorderError);
    EXPECT_FALSE(recorder->isReady());
    device->setStartFails(false);
    recorder->start();  // outside ready mode: a fresh capture for the take
    EXPECT_TRUE(recorder->isRecording());
    recorder->discard();
    EXPECT_EQ(device->runningNow(), 0);
}

TEST_F(StreamingRecorderTest, HeldModeEndsOnlyWhenTheCaptureCloses) {
    EXPECT_TRUE(recorder->setHeld(true));
    EXPECT_TRUE(recorder->isHeld());
    recorder->start();

    // False means the release is only noted, because a capture is open: the second field of the
    // mode turns true. Asking to hold again withdraws the release.
    EXPECT_FALSE(recorder->setHeld(false));
    EXPECT_EQ(recorder->heldMode(), (HeldSessionMode{true, true}));
    EXPECT_TRUE(recorder->setHeld(true));
    EXPECT_EQ(recorder->heldMode(), (HeldSessionMode{true, false}));

    EXPECT_FALSE(recorder->setHeld(false));
    recorder->cancel();
    EXPECT_TRUE(recorder->isHeld());  // the capture is still open
    recorder->closeEngine();
    // Closing the capture carries out the noted release, so the mode is back at its default and a
    // further release answers true at once.
    EXPECT_EQ(recorder->heldMode(), HeldSessionMode{});
    EXPECT_TRUE(recorder->setHeld(false));
}

TEST_F(StreamingRecorderTest, WhenClosedRunsAtOnceWithoutACapture) {
    int calls = 0;
    recorder->whenClosed([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    recorder->start();
    recorder->whenClosed([&] { ++calls; });
    recorder->whenClosed([&] { calls += 10; });
    EXPECT_EQ(calls, 1);
    recorder->discard();
    // 1 + 1 + 10: both waiting callbacks ran once, and the one that had already run was not called
    // again.
    EXPECT_EQ(calls, 12);
}

}  // namespace
}  // namespace dovra
