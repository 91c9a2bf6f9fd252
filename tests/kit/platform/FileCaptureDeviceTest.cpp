// A recording played as the input: what captures receive and what files it refuses.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/FileCaptureDevice.hpp"
#include "tests/kit/audio/AudioFixtures.hpp"
#include "tests/support/ScratchFolder.hpp"

namespace dovra {
namespace {

using Pace = FileCaptureDevice::Pace;

// The subtraction wraps in size_t, and the cast brings it back to the intended negative value:
// index 0 gives -9000. Since 9000 is not a multiple of 7, no sample is zero at the lengths used
// here, so speech can't be mistaken for silence.
std::vector<std::int16_t> ramp(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>(i * 7 - 9000);
    return samples;
}

// What a capture's tap received, and a wait for an amount of it.
struct Received {
    // Guards the samples and the buffer count, which the tap changes while the test's thread
    // waits.
    std::mutex mutex;
    std::condition_variable more;
    std::vector<std::int16_t> samples;
    std::size_t buffers = 0;

    CaptureStream::Tap tap() {
        // The tap keeps a pointer to this object, which must therefore outlive the capture it is
        // given to.
        return [this](const PcmBuffer& buffer) {
            std::lock_guard guard(mutex);
            const auto part = buffer.int16Samples();
            samples.insert(samples.end(), part.begin(), part.end());
            ++buffers;
            more.notify_all();
        };
    }
    // Gives up after 30 seconds and returns false. The predicate also covers samples that came
    // before the wait began.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return more.wait_for(lock, std::chrono::seconds(30),
                             [&] { return samples.size() >= count; });
    }
};

TEST(FileCaptureDevice, SilentUntilSpokenThenTheSpeechOnceAcrossCapturesThenSilence) {
    const std::vector<std::int16_t> speech = ramp(1000);
    FileCaptureDevice device(speech, Pace::fast);
    EXPECT_EQ(device.inputFormat(), PcmFormat::capture());
    EXPECT_EQ(device.authorization(), MicrophoneAuthorization::authorized);

    // Before the speaker begins, a capture hears silence, at a microphone's pace.
    Received before;
    auto quiet = device.open();
    quiet->start(160, before.tap(), {});
    ASSERT_TRUE(before.waitFor(320));
    // The samples are read without the lock from here on, which relies on no tap call running once
    // stop() has returned.
    quiet->stop();
    EXPECT_TRUE(std::all_of(before.samples.begin(), before.samples.end(),
                            [](std::int16_t s) { return s == 0; }));
    device.speak();

    // The first capture ends itself after two buffers.
    Received first;
    auto stream = device.open();
    CaptureStream* raw = stream.get();
    const CaptureStream::Tap keep = first.tap();
    stream->start(160,
                  [&](const PcmBuffer& buffer) {
                      keep(buffer);
                      // Stopping inside the tap must prevent a third buffer, so exactly 2 * 160 =
                      // 320 samples are expected below. The count is read without the lock because
                      // only this tap changes it.
                      if (first.buffers == 2) raw->stop();
                  },
                  {});
    ASSERT_TRUE(first.waitFor(320));
    // The tap may have stopped the stream already; a second stop has to be harmless.
    stream->stop();
    EXPECT_FALSE(stream->isRunning());
    EXPECT_EQ(first.samples.size(), 320u);

    // The second capture goes on where the first stopped, like a microphone's time.
    Received second;
    const std::size_t heard = first.samples.size();
    auto again = device.open();
    again->start(160, second.tap(), {});
    ASSERT_TRUE(device.waitUntilPlayed({}));
    // 1000 - 320 = 680 samples of speech remain, and 160 more make sure that some of the silence
    // after them is received too.
    ASSERT_TRUE(second.waitFor(speech.size() - heard + 160));
    again->stop();

    std::vector<std::int16_t> all = first.samples;
    all.insert(all.end(), second.samples.begin(), second.samples.end());
    // Checked first because the comparisons below step speech.size() samples into the joined list.
    ASSERT_GE(all.size(), speech.size());
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), all.begin()));
    EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(speech.size()), all.end(),
                            [](std::int16_t s) { return s == 0; }));
}

TEST(FileCaptureDevice, ACaptureStartsOnceAndStopsFromItsOwnTap) {
    FileCaptureDevice device(ramp(100), Pace::realTime);
    auto stream = device.open();
    CaptureStream* raw = stream.get();
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    stream->start(160,
                  [&](const PcmBuffer&) {
                      // This stop runs inside the tap's own call, so it must not wait for that
                      // call to finish, or neither would ever return.
                      raw->stop();
                      std::lock_guard guard(mutex);
                      ++calls;
                      called.notify_all();
                  },
                  {});
    {
        // The inner scope releases the mutex before the stop below; the tap needs it to finish,
        // and a stop that waits for the tap would hang.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(called.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
    }
    stream->stop();
    EXPECT_EQ(calls, 1);
    // A stopped stream can't be started again; another capture needs a new one from open(). A
    // buffer size of 0 frames is refused even on a new stream.
    EXPECT_THROW(stream->start(160, [](const PcmBuffer&) {}, {}), CaptureError);
    EXPECT_THROW(device.open()->start(0, [](const PcmBuffer&) {}, {}), CaptureError);
}

TEST(FileCaptureDevice, ReadsRawAndDecodedFilesAndRefusesTheRest) {
    test::ScratchFolder folder;
    auto write = [&](const std::string& name, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before its path is returned.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return folder / name;
    };
    // Holds both int16 extremes, and 258, whose bytes 1 and 2 differ, so that a swapped byte order
    // would read as 513.
    const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 258};
    std::string raw;
    for (std::int16_t s : samples) {
        // Raw files are read low byte first. Going through uint16 keeps the shift free of sign
        // extension: -32768 becomes the bytes 0x00 and 0x80.
        raw.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
        raw.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    EXPECT_EQ(FileCaptureDevice::readSpeech(write("take.raw", raw)), samples);

    const std::vector<std::int16_t> tone = ramp(1600);
    const auto decoded =
        FileCaptureDevice::readSpeech(write("take.wav", test::wavBytes(tone, kSpeechSampleRate)));
    EXPECT_EQ(decoded.size(), tone.size());

    struct Refused {
        std::filesystem::path path;
        std::string says;
    };
    // The write calls run while this list is built, so the two bad files exist before the loop. A
    // folder gets the same message as a missing file.
    const Refused refused[] = {
        {folder / "missing.raw", "no recording"},
        {folder.path(), "no recording"},
        {write("odd.raw", "abc"), "odd number of bytes"},
        {write("notes.txt", "not audio at all"), "cannot be played"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.path.string());
        try {
            FileCaptureDevice::readSpeech(c.path);
            ADD_FAILURE() << "read";
        } catch (const SpeechFileError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace dovra
