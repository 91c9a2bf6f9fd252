/*
 * Plays a fixed run of 16-bit samples through the capture interface. The device and the streams it
 * opens share one Shared: the samples, how far they have been played and whether speaking has
 * begun. A stream's thread loops: it takes the next frames, hands the buffer to the tap, then
 * pauses until the next is due. Since the position is shared, a later capture goes on where the
 * earlier one left off, and waitUntilPlayed sees progress from any of them.
 */
#include "platform/FileCaptureDevice.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/CancellationError.hpp"
#include "platform/AudioDecoder.hpp"

namespace dovra {

struct FileCaptureDevice::Shared {
    Shared(std::vector<std::int16_t> samples, Pace pace) : speech(std::move(samples)), pace(pace) {}

    const std::vector<std::int16_t> speech;
    const Pace pace;
    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    // Runs from 0 to speech.size() and never goes back; guarded by mutex, as is speaking.
    std::size_t played = 0;
    bool speaking = false;

    // Fills `out` with the next frames: speech once it has begun and while it lasts, else
    // silence. Answers how many of them were speech.
    std::size_t take(std::span<std::int16_t> out) {
        std::lock_guard guard(mutex);
        // With 1000 samples, 900 played and room for 160, this gives 100 speech frames, leaving 60
        // of silence.
        const std::size_t speechFrames =
            speaking ? std::min(out.size(), speech.size() - played) : 0;
        std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(played), speechFrames,
                    out.begin());
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(speechFrames), out.end(), 0);
        played += speechFrames;
        if (played == speech.size()) changed.notify_all();
        return speechFrames;
    }
};

namespace {

class FileCaptureStream final : public CaptureStream {
public:
    explicit FileCaptureStream(std::shared_ptr<FileCaptureDevice::Shared> shared)
        : shared_(std::move(shared)) {}
    // Stops here, before any member goes: the thread uses pause_ and pauseLock_, which are
    // declared after thread_ and so destroyed before its own join.
    ~FileCaptureStream() override { stop(); }

    const PcmFormat& format() const override { return format_; }

    void start(std::size_t framesPerBuffer, Tap tap, EventHandler) override {
        std::lock_guard guard(lock_);
        if (framesPerBuffer == 0) {
            throw CaptureError(CaptureError::Kind::refused, "a capture needs whole buffers");
        }
        // A joinable thread means already started; stopped_ also bars a start after a stop that
        // came first.
        if (thread_.joinable() || stopped_) {
            throw CaptureError(CaptureError::Kind::refused, "a capture starts only once");
        }
        running_ = true;
        thread_ = std::jthread([this, framesPerBuffer, tap = std::move(tap)](std::stop_token stop) {
            play(framesPerBuffer, tap, stop);
        });
    }

    bool isRunning() const override {
        std::lock_guard guard(lock_);
        return running_;
    }

    void stop() override {
        // Filled under the lock but joined after it: a tap calling isRunning() or stop() takes
        // lock_, and would deadlock with a join made while holding it.
        std::jthread thread;
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
            running_ = false;
            if (!thread_.joinable()) return;
            thread_.request_stop();
            // From inside the tap the thread ends once the tap returns; it cannot wait for
            // itself.
            if (thread_.get_id() == std::this_thread::get_id()) return;
            thread = std::move(thread_);
        }
        thread.join();
    }

private:
    void play(std::size_t framesPerBuffer, const Tap& tap, std::stop_token stop) {
        PcmBuffer buffer(format_, framesPerBuffer);
        buffer.setFrameLength(framesPerBuffer);
        const auto bufferTime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(framesPerBuffer) /
                                          kSpeechSampleRate));
        // Deadlines add up from here rather than from each wake-up, so time spent in the tap does
        // not slow the pace: at 16 kHz, buffers of 1600 frames fall due 0.1 s apart.
        auto due = std::chrono::steady_clock::now();
        while (!stop.stop_requested()) {
            const std::size_t speechFrames = shared_->take(buffer.int16Samples());
            tap(buffer);
            // In the fast pace only a buffer full of speech skips the pause: 1600 of 1600 goes
            // straight on, 400 of 1600 waits.
            const bool paced = shared_->pace == FileCaptureDevice::Pace::realTime ||
                               speechFrames < framesPerBuffer;
            if (!paced) {
                // Moves the deadline up to now, so the silence that follows is timed from the last
                // speech buffer instead of rushing to catch up.
                due = std::chrono::steady_clock::now();
                continue;
            }
            due += bufferTime;
            std::unique_lock lock(pauseLock_);
            // The predicate is never true, so only the deadline or a stop request ends the pause.
            pause_.wait_until(lock, stop, due, [] { return false; });
        }
    }

    const PcmFormat format_ = PcmFormat::capture();
    std::shared_ptr<FileCaptureDevice::Shared> shared_;
    mutable std::mutex lock_;
    bool running_ = false;
    bool stopped_ = false;
    std::jthread thread_;
    std::mutex pauseLock_;
    std::condition_variable_any pause_;
};

}  // namespace

FileCaptureDevice::FileCaptureDevice(std::vector<std::int16_t> speech, Pace pace)
    : shared_(std::make_shared<Shared>(std::move(speech), pace)) {}

FileCaptureDevice::~FileCaptureDevice() = default;

std::vector<std::int16_t> FileCaptureDevice::readSpeech(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw SpeechFileError("no recording at " + path.string());
    }
    if (path.extension() != ".raw") {
        try {
            return AudioDecoder::decodeFile(path).samples;
        } catch (const AudioDecoderError& failure) {
            throw SpeechFileError(path.string() + " cannot be played: " + failure.what());
        }
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw SpeechFileError(path.string() + " cannot be read");
    if (bytes.size() % 2 != 0) {
        throw SpeechFileError(path.string() +
                              " is not 16-bit samples: it holds an odd number of bytes");
    }
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Through uint8_t, as a negative char would spread its sign into the upper bits; bytes FE
        // FF give 0xFFFE, which is -2.
        const auto low = static_cast<std::uint8_t>(bytes[2 * i]);
        const auto high = static_cast<std::uint8_t>(bytes[2 * i + 1]);
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return samples;
}

std::unique_ptr<CaptureStream> FileCaptureDevice::open() {
    return std::make_unique<FileCaptureStream>(shared_);
}

std::optional<PcmFormat> FileCaptureDevice::inputFormat() { return PcmFormat::capture(); }

MicrophoneAuthorization FileCaptureDevice::authorization() {
    return MicrophoneAuthorization::authorized;
}

bool FileCaptureDevice::requestAccess(std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    return true;
}

void FileCaptureDevice::speak() {
    std::lock_guard guard(shared_->mutex);
    shared_->speaking = true;
    shared_->changed.notify_all();
}

// The wait answers the condition's last value, so a stop after the end still gives true. Empty
// speech counts as played from the start.
bool FileCaptureDevice::waitUntilPlayed(std::stop_token stop) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait(lock, stop,
                                 [&] { return shared_->played == shared_->speech.size(); });
}

double FileCaptureDevice::speechSeconds() const {
    return static_cast<double>(shared_->speech.size()) / kSpeechSampleRate;
}

}  // namespace dovra
