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
#include "foundation/FakeClock.hpp"
#include "foundation/ManualMainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ThreadPool.hpp"
#include "meetings/RecordingStore.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PulseAudioOutput.hpp"
#include "platform/PulseCaptureDevice.hpp"
#include "recordings/RecordingPlayer.hpp"
#include "storage/SecureBox.hpp"
#include "tests/audio/VirtualMicrophone.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

// The player writes what the speed change makes of one decoded AAC frame at a time.
constexpr double kOutputBlockSeconds = 1024.0 / kSpeechSampleRate;

// A recording whose parts 0 and 2 hold 1.5 s of tone each (part 1 has no audio) plays through
// a real sound server at twice the speed as 1.5 s of tone, its end included.
TEST(RecordingPlayerPulseTest, PartsPlayBackToBackAtTwiceTheSpeedToTheirEnd) {
    test::VirtualMicrophone microphone;
    test::ScratchFolder scratch;
    auto queue = std::make_shared<ManualMainQueue>();
    auto temporary = std::make_shared<PrivateTempDir>(scratch / "dovra-voice");
    auto pool = std::make_shared<ThreadPool>();
    auto shared = RecordingStore::shared(scratch / "account",
                                         std::make_shared<SecureBox>(Bytes(SecureBox::keySize, 9)),
                                         std::make_shared<FakeClock>());
    RecordingStore& store = *shared;
    const std::string id =
        store.create("meeting", RecordingSource::recording, std::nullopt, RecordingState::ready).id;
    // The virtual microphone misses the first moments after the sink wakes: the first part
    // starts with half a second of silence for it to miss.
    std::vector<std::int16_t> first(kSpeechSampleRate / 2, 0);
    const std::vector<std::int16_t> tone = test::tone(1.5, 440, 8000);
    first.insert(first.end(), tone.begin(), tone.end());
    store.appendPart(id, AACEncoder::encode(first, 0), 0, 2000);
    store.appendPart(id, AACEncoder::encode(test::tone(1.0, 660, 8000), 0), 2000, 1000);
    store.appendPart(id, AACEncoder::encode(tone, 0), 3000, 1500);
    store.updatePart(id, 1, [](RecordingPart& part) { part.audioUnavailable = true; });

    auto device = std::make_shared<PulseCaptureDevice>(microphone.server());
    std::unique_ptr<CaptureStream> capture = device->open();
    std::mutex mutex;
    std::vector<double> heard;
    int rate = 0;
    capture->start(
        4096,
        [&, queue](const PcmBuffer& buffer) {
            {
                std::lock_guard guard(mutex);
                rate = buffer.format().sampleRate;
                const auto channels = static_cast<std::size_t>(buffer.format().channels);
                if (buffer.format().sampleFormat == SampleFormat::int16) {
                    const auto samples = buffer.int16Samples();
                    for (std::size_t i = 0; i < samples.size(); i += channels) {
                        heard.push_back(samples[i] / 32768.0);
                    }
                } else {
                    const auto samples = buffer.float32Samples();
                    for (std::size_t i = 0; i < samples.size(); i += channels) {
                        heard.push_back(samples[i]);
                    }
                }
            }
            queue->post([] {});  // lets the test's wait look again
        },
        [](CaptureEvent) {});

    const std::string server = microphone.server();
    auto player = RecordingPlayer::create(
        queue, pool, temporary, [server] { return std::make_unique<PulseAudioOutput>(server); });
    player->setRate(2.0F);
    player->play(shared, id);
    ASSERT_TRUE(queue->runUntil([&] { return !player->isPreparing(); }));
    ASSERT_TRUE(player->isPlaying().value());
    ASSERT_TRUE(player->directory());
    ASSERT_TRUE(queue->runUntil([&] { return !player->directory(); }));
    EXPECT_FALSE(player->isPlaying().value());
    EXPECT_FALSE(player->failed().value());

    const auto loud = [](double sample) { return std::fabs(sample) > 0.1; };
    // The microphone hears the output a little later: wait for a quiet quarter second.
    const bool heardTheEnd = queue->runUntil([&] {
        std::lock_guard guard(mutex);
        const auto last = std::find_if(heard.rbegin(), heard.rend(), loud);
        return last != heard.rend() && rate > 0 && std::distance(heard.rbegin(), last) > rate / 4;
    });
    capture->stop();
    queue->runUntilIdle();
    ASSERT_TRUE(heardTheEnd);

    std::lock_guard guard(mutex);
    const auto start = std::find_if(heard.begin(), heard.end(), loud);
    const auto end = std::find_if(heard.rbegin(), heard.rend(), loud);
    ASSERT_NE(start, heard.end());
    ASSERT_GT(std::distance(heard.begin(), start), 0) << "the start was not heard";
    const double seconds = static_cast<double>(std::distance(start, end.base())) / rate;
    EXPECT_NEAR(seconds, 3.0 / 2.0, kOutputBlockSeconds);
}

}  // namespace
}  // namespace dovra
