// Real speech played into a virtual microphone (a PulseAudio daemon of the test's own),
// recorded by the engine in real time and heard by the stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/SystemClock.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/dictation/DictationEngineFixture.hpp"
#include "tests/kit/audio/SpeechFixture.hpp"

namespace dovra::test {
namespace {

// Runs one take from sound to text: a padded recording is played while the engine captures on the
// system clock, and the finished text must come back, enter the history and leave no pending file.
class DictationEngineMicrophone : public DictationEngineFixture {
protected:
    bool standinHearsTakes() const override { return true; }
};

TEST_F(DictationEngineMicrophone, SpeechIntoTheMicrophoneIsDelivered) {
    const auto wav = scratch / "goforward.wav";
    // Raw audio has no header, so its rate, encoding, width and channel count are spelled out; the
    // pad adds 0.5 s of silence before the speech and 1 s after.
    runProgram({"sox", "-r", "16000", "-e", "signed", "-b", "16", "-c", "1", "-t", "raw",
                kGoForward.string(), wav.string(), "pad", "0.5", "1.0"});
    VirtualMicrophone virtualMicrophone;
    makeEngine(std::make_shared<PulseCaptureDevice>(virtualMicrophone.server()),
               std::make_shared<SystemClock>());
    ASSERT_EQ(startTake(), std::nullopt);
    EXPECT_TRUE(engine->usingStreaming());
    // Playback starts only once the take is running, and the finish waits for its end, so neither
    // the first nor the last words are cut off.
    const pid_t playback = virtualMicrophone.startPlaying(wav);
    ASSERT_TRUE(until([&] { return VirtualMicrophone::finished(playback); }));
    auto finishing = spawnFinish();
    ASSERT_TRUE(until([&] { return finishing.isDone(); }));
    const std::optional<std::string> text = finishing.result();
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(endsWithWords(*text, "go forward ten meters")) << *text;
    // Stops here on an empty history, since the next line indexes its first entry.
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(dovra::test::spoken(history()[0].heardText.value_or("")), "go forward ten meters");
    EXPECT_TRUE(pendingFiles().empty());
}

}  // namespace
}  // namespace dovra::test
