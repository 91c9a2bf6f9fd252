#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/AACEncoder.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PulseAudioOutput.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "storage/SecureBox.hpp"
#include "stores/DictationAudioArchive.hpp"
#include "stores/DictationAudioPlayer.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

// What the virtual microphone heard, as samples in -1...1.
struct Heard {
    std::mutex mutex;
    std::vector<double> samples;
    int sampleRate = 0;
};

void collect(Heard& heard, const PcmBuffer& buffer) {
    std::lock_guard guard(heard.mutex);
    heard.sampleRate = buffer.format().sampleRate;
    const int channels = buffer.format().channels;
    if (buffer.format().sampleFormat == SampleFormat::int16) {
        const auto samples = buffer.int16Samples();
        for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(channels)) {
            heard.samples.push_back(samples[i] / 32768.0);
        }
    } else {
        const auto samples = buffer.float32Samples();
        for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(channels)) {
            heard.samples.push_back(samples[i]);
        }
    }
}

// The player writes what the speed change makes of one decoded AAC frame at a time.
constexpr double kOutputBlockSeconds = 1024.0 / kSpeechSampleRate;

struct PlayCase {
    float rate;
};

class PulsePlayerTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PulsePlayerTest, ServerPlaysTheToneAtTheChosenSpeedAndPitch) {
    test::VirtualMicrophone microphone;
    test::ScratchFolder scratch;
    auto queue = std::make_shared<ManualMainQueue>();
    DictationAudioArchive archive(scratch.path() / "dictation-audio",
                                  std::make_shared<SecureBox>(Bytes(SecureBox::keySize, 3)));
    archive.setEnabled(true);
    // The virtual microphone hears nothing while the sink idles and misses the first moments
    // after it wakes (a plain file through paplay loses them too): half a second of silence
    // before the tone is what it misses, so the tone is heard whole.
    std::vector<std::int16_t> audio(kSpeechSampleRate / 2, 0);
    const std::vector<std::int16_t> tone = test::tone(4.0, 440, 8000);
    audio.insert(audio.end(), tone.begin(), tone.end());
    ASSERT_TRUE(archive.save(AACEncoder::encode(audio, 0), "entry-1"));

    auto device = std::make_shared<PulseCaptureDevice>(microphone.server());
    std::unique_ptr<CaptureStream> capture = device->open();
    Heard heard;
    capture->start(
        4096,
        [&heard, queue](const PcmBuffer& buffer) {
            collect(heard, buffer);
            queue->post([] {});  // lets the test's wait look again
        },
        [](CaptureEvent) {});

    const std::string server = microphone.server();
    auto player = DictationAudioPlayer::create(
        queue, [server] { return std::make_unique<PulseAudioOutput>(server); });
    player->setRate(GetParam().rate);
    player->play("entry-1", archive);
    ASSERT_EQ(player->playingID().value(), std::optional<std::string>("entry-1"));
    ASSERT_TRUE(queue->runUntil([&] { return !player->playingID().value(); }));
    EXPECT_FALSE(player->failed().value());
    // The microphone hears the output a little later: wait for a quiet tail after the tone.
    const bool heardTheEnd = queue->runUntil([&] {
        std::lock_guard guard(heard.mutex);
        const auto last = std::find_if(heard.samples.rbegin(), heard.samples.rend(),
                                       [](double sample) { return std::fabs(sample) > 0.1; });
        return last != heard.samples.rend() && heard.sampleRate > 0 &&
               std::distance(heard.samples.rbegin(), last) > heard.sampleRate / 4;
    });
    capture->stop();
    queue->runUntilIdle();
    ASSERT_TRUE(heardTheEnd);

    std::lock_guard guard(heard.mutex);
    ASSERT_GT(heard.sampleRate, 0);
    const auto loud = [](double sample) { return std::fabs(sample) > 0.1; };
    const auto first = std::find_if(heard.samples.begin(), heard.samples.end(), loud);
    const auto last = std::find_if(heard.samples.rbegin(), heard.samples.rend(), loud);
    ASSERT_NE(first, heard.samples.end());
    ASSERT_GT(std::distance(heard.samples.begin(), first), 0) << "the start was not heard";
    const std::vector<double> played(first, last.base());
    const double seconds = static_cast<double>(played.size()) / heard.sampleRate;
    // Whole, to within one block of the output.
    EXPECT_NEAR(seconds, 4.0 / GetParam().rate, kOutputBlockSeconds);

    // Sign changes over the middle half: twice the frequency, whatever the speed.
    int crossings = 0;
    int sign = 0;
    const std::size_t from = played.size() / 4;
    const std::size_t to = played.size() * 3 / 4;
    for (std::size_t i = from; i < to; ++i) {
        const int now = played[i] > 0.01 ? 1 : played[i] < -0.01 ? -1 : 0;
        if (now != 0) {
            crossings += (sign != 0 && now != sign) ? 1 : 0;
            sign = now;
        }
    }
    const double perSecond = crossings / (static_cast<double>(to - from) / heard.sampleRate);
    EXPECT_NEAR(perSecond, 880.0, 880.0 * 0.03);
}

INSTANTIATE_TEST_SUITE_P(Rates, PulsePlayerTest, ::testing::Values(PlayCase{1.0F}, PlayCase{2.0F}));

}  // namespace
}  // namespace dovra
