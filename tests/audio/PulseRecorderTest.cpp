/*
 * Records from a virtual microphone on a real sound server and checks what the recorders make of
 * it. A test builds its material as samples, writes it to a WAV file, starts a recorder and then
 * plays the file while the main queue runs. Stopping is a task that needs that same queue, so it
 * goes through finish(). The takes are judged by duration or by loudness in 10 ms windows, since
 * resampling and encoding rule out comparing samples. Two tests take the microphone or the whole
 * server away in mid-take.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "audio/AudioRecorder.hpp"
#include "audio/StreamingRecorder.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/Task.hpp"
#include "platform/AudioDecoder.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "recognition/DeviceRecognizer.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/kit/audio/FakeRecognitionBackend.hpp"
#include "tests/kit/audio/SpeechFixture.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// The rate is also written out in the sox arguments, and mono16k() relies on it being three times
// 16 kHz; the three must change together.
constexpr int kRate = 48000;
// Envelope windows of 10 ms at 16 kHz.
constexpr std::size_t kWindow = 160;

// Played material, 48 kHz stereo float, with a WAV copy for paplay.
struct Played {
    // Two floats for each frame, left then right, so sizes here are twice the frame count.
    std::vector<float> samples;  // interleaved
    std::filesystem::path wav;

    void silence(double seconds) { samples.resize(samples.size() + frames(seconds) * 2, 0.0f); }
    // `dbfs` sets the peak, not the RMS: -6 gives 10^(-6/20), about 0.501. Both channels get the
    // same value, so mixing them to mono keeps the level. The phase starts at zero on each call.
    void tone(double seconds, double dbfs) {
        const double amplitude = std::pow(10.0, dbfs / 20.0);
        const std::size_t count = frames(seconds);
        for (std::size_t i = 0; i < count; ++i) {
            const auto value =
                static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 *
                                                        static_cast<double>(i) / kRate));
            samples.push_back(value);
            samples.push_back(value);
        }
    }
    // Nothing is converted: `more` must already be interleaved stereo at 48 kHz.
    void append(const std::vector<float>& more) {
        samples.insert(samples.end(), more.begin(), more.end());
    }
    // Sets `wav`, so it has to run before the material can be played.
    void write(const std::filesystem::path& folder, const std::string& name) {
        const std::filesystem::path raw = folder / (name + ".f32");
        // The stream is a temporary that closes at the end of this statement, so the data is fully
        // on disk before sox opens the file.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()),
                   static_cast<std::streamsize>(samples.size() * sizeof(float)));
        wav = folder / (name + ".wav");
        // Raw samples carry no header, so rate, channels and sample format have to be spelled out,
        // and must match how `samples` is filled.
        test::runProgram({"sox", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", "-t",
                          "raw", raw.string(), wav.string()});
    }
    // Mono at 16 kHz (every third frame), for envelopes.
    std::vector<std::int16_t> mono16k() const {
        std::vector<std::int16_t> out;
        // `frame` counts stereo pairs, and a step of 3 turns 48000 frames a second into 16000.
        for (std::size_t frame = 0; frame * 2 < samples.size(); frame += 3) {
            const float mix = 0.5f * (samples[frame * 2] + samples[frame * 2 + 1]);
            out.push_back(static_cast<std::int16_t>(std::lround(mix * 32767.0f)));
        }
        return out;
    }
    // Rounds instead of cutting off: 0.3 has no exact binary form, and a product just under 14400
    // would otherwise lose a frame.
    static std::size_t frames(double seconds) {
        return static_cast<std::size_t>(std::llround(seconds * kRate));
    }
};

// Windows whose RMS is above `threshold`, as [first, last] of each run.
std::vector<std::pair<std::size_t, std::size_t>> loudRuns(const std::vector<double>& envelope,
                                                          double threshold) {
    // Both ends are inclusive and a window equal to the threshold is quiet. With a threshold of 1,
    // the envelope 0, 5, 6, 0, 7 gives [1, 2] and [4, 4]: a single quiet window splits a run.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        if (envelope[i] <= threshold) {
            continue;
        }
        if (!runs.empty() && runs.back().second + 1 == i) {
            runs.back().second = i;
        } else {
            runs.emplace_back(i, i);
        }
    }
    return runs;
}

// The correlation of `source` with `take` read `offset` windows later (earlier when negative).
double alignedCorrelation(const std::vector<double>& source, const std::vector<double>& take,
                          std::ptrdiff_t offset) {
    // Pairs source window i with take window i + offset and drops pairs that fall outside the
    // take. The result speaks only for the overlap, so a caller must check separately that the
    // take is long enough.
    std::vector<double> a;
    std::vector<double> b;
    for (std::size_t i = 0; i < source.size(); ++i) {
        const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + offset;
        if (j >= 0 && j < static_cast<std::ptrdiff_t>(take.size())) {
            a.push_back(source[i]);
            b.push_back(take[static_cast<std::size_t>(j)]);
        }
    }
    return test::correlation(a, b);
}

class PulseRecorderTest : public ::testing::Test {
protected:
    PulseRecorderTest()
        : device(std::make_shared<PulseCaptureDevice>(microphone.server())),
          temp(std::make_shared<PrivateTempDir>(scratch.path() / "private")) {}

    // Runs what is still posted while the members are alive; the test's own recorder variables are
    // gone by then.
    ~PulseRecorderTest() override { queue->runUntilIdle(); }

    // Plays a file through the virtual microphone while the main queue runs.
    void play(const std::filesystem::path& file) {
        // The queue has to run during the playback, because the recorder delivers work through it.
        // Returning means the playing process has ended, not that the recorder has handled all of
        // the sound.
        const pid_t playback = microphone.startPlaying(file);
        if (!queue->runUntil([&] { return test::VirtualMicrophone::finished(playback); })) {
            throw std::runtime_error("the playback did not end");
        }
    }

    template <typename T>
    T finish(Task<T> task) {
        // The task goes on through the main queue, so the wait must run that queue. result() is
        // read only once the task is done.
        auto spawned = spawnMain(*queue, std::move(task));
        if (!queue->runUntil([&] { return spawned.isDone(); })) {
            throw std::runtime_error("the flow did not end");
        }
        return spawned.result();
    }

    // The declaration order matters: `device` is built from the microphone's server and `temp`
    // from the scratch folder, so those two come first. They are also destroyed last, after their
    // users.
    test::VirtualMicrophone microphone;
    test::ScratchFolder scratch;
    std::shared_ptr<PulseCaptureDevice> device;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
    std::shared_ptr<PrivateTempDir> temp;
};

TEST_F(PulseRecorderTest, TakeHoldsWhatWasPlayedWithItsDurationAndEnvelope) {
    const test::SpeechFixture speech = test::makeSpeechFixture(scratch.path());
    Played played;
    played.silence(0.3);
    played.tone(1.0, -6.0);
    played.silence(0.5);
    played.append(speech.samples);
    played.write(scratch.path(), "played");

    auto recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
    std::vector<float> levels;
    recorder->setOnLevel([&](float level) { levels.push_back(level); });
    recorder->start();
    // The microphone offers 44.1 kHz mono while the material is 48 kHz stereo, so the levels and
    // lengths below also cover the conversion.
    EXPECT_EQ(recorder->inputFormat(), (PcmFormat{SampleFormat::int16, 44100, 1, true}));
    play(played.wav);
    std::optional<StreamingRecorder::Take> take = finish(recorder->stop());
    ASSERT_TRUE(take.has_value());
    EXPECT_FALSE(take->first.silent);
    // The take carries its bytes itself, and no file may stay behind in the private folder.
    EXPECT_TRUE(test::ScratchFolder::names(temp->path()).empty());

    const DecodedAudio decoded = AudioDecoder::decodeBytes(take->first.data);
    // 1024 samples at 16 kHz are 64 ms.
    EXPECT_NEAR(decoded.duration(), take->first.duration, 1024.0 / 16000);
    const std::vector<double> heard = test::envelope(decoded.samples, kWindow);
    const std::vector<double> source = test::envelope(played.mono16k(), kWindow);

    // The tone: the first loud run, as long as it was played to within 20 ms.
    const double toneRms = std::pow(10.0, -6.0 / 20.0) / std::sqrt(2.0) * 32767;
    // A sine's RMS is its peak over the square root of 2: here 0.501 / 1.414 * 32767, about 11612.
    // A quarter of it, about 2903, lies 12 dB below the tone.
    const auto heardRuns = loudRuns(heard, toneRms / 4);
    const auto sourceRuns = loudRuns(source, toneRms / 4);
    ASSERT_FALSE(heardRuns.empty());
    ASSERT_FALSE(sourceRuns.empty());
    const auto heardTone = heardRuns.front();
    const auto sourceTone = sourceRuns.front();
    EXPECT_NEAR(static_cast<double>(heardTone.second - heardTone.first),
                static_cast<double>(sourceTone.second - sourceTone.first), 2.0);
    // Skips 1600 samples, or 0.1 s, and measures the next 0.5 s, so the window stays inside the
    // one-second tone and clear of its edges.
    EXPECT_NEAR(
        test::rms(std::span(decoded.samples).subspan(heardTone.first * kWindow + 1600, 8000)),
        toneRms, toneRms * 0.1);

    // Everything played after the leading silence is in the take, in its shape. (A sink that
    // starts a new stream mixes it into audio it already rendered, so the monitor may miss
    // the first few milliseconds: here, silence.)
    const auto offset = static_cast<std::ptrdiff_t>(heardTone.first) -
                        static_cast<std::ptrdiff_t>(sourceTone.first);
    // The take must reach the end of the material, give or take 20 ms: with an offset of 5 and 400
    // source windows, at least 403. Without this, the correlation could pass on a take that was
    // cut short.
    EXPECT_GE(static_cast<std::ptrdiff_t>(heard.size()),
              offset + static_cast<std::ptrdiff_t>(source.size()) - 2);
    EXPECT_GT(alignedCorrelation(source, heard, offset), 0.9);
    EXPECT_TRUE(
        std::any_of(levels.begin(), levels.end(), [](float level) { return level > 0.5f; }));
}

TEST_F(PulseRecorderTest, RemovedMicrophoneMidTakeGoesOnFromTheNewDefaultInput) {
    // The same burst is played before and after the microphone goes, so the two parts of the take
    // can be held to the same length.
    Played burst;
    burst.silence(0.2);
    burst.tone(0.6, -10.0);
    burst.silence(0.2);
    burst.write(scratch.path(), "burst");

    auto backend = std::make_shared<test::FakeRecognitionBackend>(clock);
    auto recognizer = std::make_shared<DeviceRecognizer>(backend);
    auto recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
    recorder->start(recognizer);
    play(burst.wav);

    microphone.removeMicrophone();
    // The removal is noticed asynchronously, so the second burst must wait for the reopening or
    // its start would be missed.
    ASSERT_TRUE(queue->runUntil([&] { return recorder->reopens() == 1; }));
    ASSERT_TRUE(recorder->isRecording());
    ASSERT_TRUE(recorder->inputFormat().has_value());
    EXPECT_EQ(recorder->inputFormat()->channels, 2);  // the sink's monitor
    // The recognizer's text no longer covers the whole take: it is marked incomplete and its
    // backend is cancelled once, while the recording itself goes on.
    EXPECT_TRUE(recognizer->isIncomplete());
    EXPECT_EQ(backend->cancels(), 1);
    // Authorization describes the inputs present now. It turns to denied without ending the take
    // already under way.
    EXPECT_EQ(device->authorization(), MicrophoneAuthorization::denied);  // only a monitor left

    play(burst.wav);
    std::optional<StreamingRecorder::Take> take = finish(recorder->stop());
    ASSERT_TRUE(take.has_value());
    const std::vector<double> heard =
        test::envelope(AudioDecoder::decodeBytes(take->first.data).samples, kWindow);
    const double toneRms = std::pow(10.0, -10.0 / 20.0) / std::sqrt(2.0) * 32767;
    const auto runs = loudRuns(heard, toneRms / 4);
    // Two runs in one take show that the sound from before the change was kept and the sound after
    // it was added.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& run : runs) {
        // 0.6 s is 60 windows; with inclusive ends the difference is 59, within the allowed 2.
        EXPECT_NEAR(static_cast<double>(run.second - run.first), 60.0, 2.0);
    }
}

TEST_F(PulseRecorderTest, LostServerEndsTheCaptureAndKeepsTheTake) {
    Played burst;
    burst.tone(0.5, -10.0);
    burst.silence(0.3);
    burst.write(scratch.path(), "burst");

    auto recorder = std::make_shared<StreamingRecorder>(device, queue, clock, temp);
    recorder->start();
    play(burst.wav);
    microphone.stop();
    // The count reaches 1 here too, with the server stopped, so it does not tell that an input was
    // opened again.
    ASSERT_TRUE(queue->runUntil([&] { return recorder->reopens() == 1; }));
    std::optional<StreamingRecorder::Take> take = finish(recorder->stop());
    ASSERT_TRUE(take.has_value());
    EXPECT_FALSE(take->first.silent);
    // Only a lower bound, the length of the tone: what was captured before the loss must still
    // come back from stop().
    EXPECT_GE(take->first.duration, 0.5);
}

TEST_F(PulseRecorderTest, FileRecorderRecordsThePlayedTone) {
    Played burst;
    burst.silence(0.2);
    burst.tone(1.0, -10.0);
    burst.silence(0.2);
    burst.write(scratch.path(), "burst");

    EXPECT_TRUE(AudioRecorder::isAuthorized(*device));
    EXPECT_EQ(device->inputFormat(), (PcmFormat{SampleFormat::int16, 44100, 1, true}));
    auto recorder = std::make_shared<AudioRecorder>(device, queue, clock, temp);
    std::vector<float> levels;
    recorder->setOnLevel([&](float level) { levels.push_back(level); });
    recorder->start();
    play(burst.wav);
    // Runs the callbacks still posted, such as levels, before the take is closed.
    queue->runUntilIdle();
    std::optional<RecordedAudio> take = finish(recorder->stop());
    ASSERT_TRUE(take.has_value());
    EXPECT_FALSE(take->silent);
    // The whole burst: 0.2 + 1.0 + 0.2 seconds.
    EXPECT_GE(take->duration, 1.4);

    const std::vector<double> heard =
        test::envelope(AudioDecoder::decodeBytes(take->data).samples, kWindow);
    const double toneRms = std::pow(10.0, -10.0 / 20.0) / std::sqrt(2.0) * 32767;
    const auto runs = loudRuns(heard, toneRms / 4);
    // One unbroken run: a dropout of even one window inside the tone would split it in two.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(static_cast<double>(runs[0].second - runs[0].first), 100.0, 2.0);
    EXPECT_TRUE(
        std::any_of(levels.begin(), levels.end(), [](float level) { return level > 0.5f; }));
}

}  // namespace
}  // namespace dovra
