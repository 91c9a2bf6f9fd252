/*
 * Records one take at a time from the microphone into a temporary AAC file and hands back its
 * bytes. Starting opens the file and the capture; the capture thread then converts, encodes and
 * measures each buffer in a state shared under a lock. A repeating timer posts ticks to the main
 * queue, where the meters are read and the level reported. Stopping waits briefly, finishes and
 * reads the file, then deletes it, while cancelling deletes it unread. The capture stream is
 * touched only on the main thread, so the length limit, noticed on the capture thread, is posted
 * there.
 */
#include "audio/AudioRecorder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "audio/RecorderError.hpp"
#include "audio/SpeechCapture.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ReadWholeFile.hpp"
#include "foundation/ThreadPool.hpp"
#include "foundation/TimerHandle.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/AudioConverter.hpp"
#include "platform/CaptureDevice.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {
namespace {

constexpr std::size_t kTapFrames = 4096;
// Stands for silence, whose logarithm would be minus infinity.
constexpr float kSilentPower = -160.0f;

// Takes power, the square of amplitude, hence the factor of 10: a power of 0.01 gives -20 dB.
// Zero, negative and NaN input give the floor.
float decibels(double power) {
    return power > 0.0 ? static_cast<float>(10.0 * std::log10(power)) : kSilentPower;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

// The file recorder of one take: a capture converted to 16 kHz mono and encoded into the
// take's file as it arrives, with meters like a recorder's (average and peak power since
// the last reading). The capture thread writes; the main thread reads the meters.
class AudioRecorder::Recording {
public:
    Recording(std::unique_ptr<AacFileWriter> writer, std::shared_ptr<MainQueue> queue)
        : state_(std::make_shared<State>()), queue_(std::move(queue)) {
        state_->writer = std::move(writer);
        state_->maxFrames = static_cast<std::int64_t>(longestTakeSeconds * sampleRate);
    }

    // Releases the input even when stop was never called; it does not finish the file.
    ~Recording() { stopCapture(); }

    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Starts capturing from the default input for at most the longest take; `self` is this
    // recording, held weakly so the hour's limit can release the input. False when the
    // capture cannot start.
    bool record(CaptureDevice& device, const std::weak_ptr<Recording>& self) {
        try {
            SpeechCapture capture = SpeechCapture::open(device);
            state_->converter = std::move(capture.converter);
            state_->ratio = capture.ratio;
            // Set before the capture starts, because handle drops whatever arrives while this is
            // false.
            state_->recording = true;
            std::shared_ptr<MainQueue> queue = queue_;
            // Runs on the capture thread, so it only posts; the stream is stopped on the main
            // queue. The reference is weak because the recording owns the state that holds this
            // function, and a strong one would keep both alive for good. If the take is gone by
            // then, nothing happens.
            state_->onLimit = [queue, self] {
                queue->post([self] {
                    if (auto recording = self.lock()) {
                        recording->stopCapture();
                    }
                });
            };
            // The callbacks share the state, not the recording, so one that comes late still finds
            // valid memory and a lock.
            std::shared_ptr<State> state = state_;
            auto tap = [state](const PcmBuffer& buffer) { state->handle(buffer); };
            // Whatever the event, the take stops growing: later buffers are dropped. It does not
            // count as a failure, so stop can still deliver what was written.
            auto onEvent = [state](CaptureEvent) {
                std::lock_guard guard(state->lock);
                state->recording = false;
            };
            capture.start(kTapFrames, std::move(tap), std::move(onEvent));
            stream_ = std::move(capture.stream);
            return true;
        } catch (const std::exception&) {
            log::warn("file recorder: capture could not start: {}", log::currentFailure());
            stopCapture();
            std::lock_guard guard(state_->lock);
            state_->recording = false;
            return false;
        }
    }

    bool isRecording() const {
        std::lock_guard guard(state_->lock);
        return state_->recording;
    }

    // Takes the meters' readings over what arrived since the last update; with nothing new
    // they keep their last values.
    void updateMeters() {
        // Average power is the mean of the squared samples since the last reading; the peak is
        // squared too, since decibels expects power. A largest sample of 32767 gives 0 dB, one of
        // 3277 about -20 dB. The sums then start again from zero.
        std::lock_guard guard(state_->lock);
        if (state_->meterCount == 0) {
            return;
        }
        state_->averagePower =
            decibels(state_->sumSquares / static_cast<double>(state_->meterCount));
        const double peak = static_cast<double>(state_->meterPeak) / 32767.0;
        state_->peakPower = decibels(peak * peak);
        state_->sumSquares = 0.0;
        state_->meterCount = 0;
        state_->meterPeak = 0;
    }

    float averagePower() const {
        std::lock_guard guard(state_->lock);
        return state_->averagePower;
    }

    float peakPower() const {
        std::lock_guard guard(state_->lock);
        return state_->peakPower;
    }

    // Seconds recorded.
    double currentTime() const {
        std::lock_guard guard(state_->lock);
        return static_cast<double>(state_->framesWritten) / sampleRate;
    }

    // Stops capturing and finishes the file; answers whether it holds the whole take.
    bool stop() {
        // Done before taking the lock, so a buffer being handled at that moment can get the lock
        // and complete.
        stopCapture();
        std::unique_ptr<AacFileWriter> writer;
        bool failed = false;
        {
            std::lock_guard guard(state_->lock);
            state_->recording = false;
            // Taking the writer out under the lock makes a late buffer return early, and lets the
            // file be finished without holding the lock. A second call finds no writer and answers
            // false.
            writer = std::move(state_->writer);
            failed = state_->failed;
        }
        if (!writer) {
            return false;
        }
        try {
            writer->finish();
        } catch (const std::exception&) {
            log::warn("file recorder: finishing the file failed: {}", log::currentFailure());
            return false;
        }
        return !failed;
    }

    // Main thread: releases the input; the file stays open until stop.
    void stopCapture() {
        if (stream_) {
            stream_->stop();
            stream_.reset();
        }
    }

private:
    // Shared by the capture thread and the main thread. While capturing, the meters, the counts
    // and the flags are read and changed under the lock.
    struct State {
        std::mutex lock;
        std::unique_ptr<AacFileWriter> writer;
        std::optional<AudioConverter> converter;
        // Output frames per input frame, used to size the scratch buffer.
        double ratio = 1.0;
        PcmBuffer scratch;
        bool recording = false;
        // Set when a write fails, which makes stop answer false. A buffer dropped for a conversion
        // error does not set it.
        bool failed = false;
        // Counts converted frames that were written, so it gives the take's duration as well as
        // the distance to the limit.
        std::int64_t framesWritten = 0;
        std::int64_t maxFrames = 0;
        double sumSquares = 0.0;
        std::size_t meterCount = 0;
        int meterPeak = 0;
        float averagePower = kSilentPower;
        float peakPower = kSilentPower;
        std::function<void()> onLimit;

        // Capture thread.
        void handle(const PcmBuffer& buffer) {
            // Filled under the lock but called after it is released, so the lock is not held while
            // posting to the main queue.
            std::function<void()> limitReached;
            {
                std::lock_guard guard(lock);
                if (!recording || !writer || !converter) {
                    return;
                }
                try {
                    // With a ratio of one third, 4096 input frames come to 1365 after rounding
                    // down, plus 32 to spare: 1397. The scratch buffer is replaced only when it is
                    // too small, so buffers of a steady size cause no new allocation.
                    const auto capacity = static_cast<std::size_t>(
                                              static_cast<double>(buffer.frameLength()) * ratio) +
                                          32;
                    if (scratch.frameCapacity() < capacity) {
                        scratch = PcmBuffer(PcmFormat::capture(), capacity);
                    }
                    scratch.setFrameLength(0);
                    // The converter may give nothing for a buffer; then there is nothing to write
                    // or measure.
                    if (converter->convert(buffer, scratch) == 0) {
                        return;
                    }
                } catch (const std::exception&) {
                    // One buffer that cannot be converted is dropped.
                    log::debug("file recorder: a buffer could not be converted: {}",
                               log::currentFailure());
                    return;
                }
                std::span<const std::int16_t> samples = scratch.int16Samples();
                // Cannot go below zero, because recording is switched off once the limit is
                // reached. With 1000 frames of room and 1365 converted, the first 1000 are written
                // and the rest dropped.
                const auto room = static_cast<std::size_t>(maxFrames - framesWritten);
                samples = samples.first(std::min(room, samples.size()));
                try {
                    writer->write(samples);
                } catch (const std::exception&) {
                    log::warn("file recorder: writing failed: {}", log::currentFailure());
                    // The frames of a failed write are not counted, and clearing recording keeps
                    // later buffers from being written behind a gap.
                    failed = true;
                    recording = false;
                    return;
                }
                framesWritten += static_cast<std::int64_t>(samples.size());
                for (std::int16_t sample : samples) {
                    const double x = static_cast<double>(sample) / 32767.0;
                    sumSquares += x * x;
                    // Widened to int first, since the magnitude of -32768 does not fit in 16 bits.
                    meterPeak = std::max(meterPeak, std::abs(static_cast<int>(sample)));
                }
                meterCount += samples.size();
                if (framesWritten >= maxFrames) {
                    // Later buffers now return early, so the limit is announced once per take. The
                    // file stays open for stop to finish.
                    recording = false;
                    limitReached = onLimit;
                }
            }
            if (limitReached) {
                limitReached();  // only posts
            }
        }
    };

    std::shared_ptr<State> state_;
    std::shared_ptr<MainQueue> queue_;
    std::unique_ptr<CaptureStream> stream_;  // main thread
};

// A repeating timer on the injected clock: each firing posts the tick to the main queue and
// schedules the next, until invalidated.
class AudioRecorder::MeterTimer : public std::enable_shared_from_this<MeterTimer> {
public:
    MeterTimer(std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> queue,
               std::function<void()> tick)
        : clock_(std::move(clock)), queue_(std::move(queue)), tick_(std::move(tick)) {}

    // Separate from the constructor because weak_from_this works only once a shared_ptr owns the
    // timer. The weak reference keeps a pending firing from holding a dropped timer alive.
    void arm() {
        std::weak_ptr<MeterTimer> weak = weak_from_this();
        // Held while scheduling, so that invalidate either comes first and prevents it, or comes
        // after and finds the handle to cancel.
        std::lock_guard guard(lock_);
        if (invalid_) {
            return;
        }
        handle_ = clock_->schedule(meterInterval, [weak] {
            if (auto timer = weak.lock()) {
                timer->fired();
            }
        });
    }

    void invalidate() {
        std::lock_guard guard(lock_);
        invalid_ = true;
        handle_.cancel();
    }

private:
    // A tick already posted still runs after invalidate, so the tick itself must cope with a take
    // that has ended. Invalidating between the post and arm is caught by arm's own check.
    void fired() {
        {
            std::lock_guard guard(lock_);
            if (invalid_) {
                return;
            }
        }
        queue_->post(tick_);
        arm();
    }

    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<MainQueue> queue_;
    std::function<void()> tick_;
    std::mutex lock_;
    bool invalid_ = false;
    TimerHandle handle_;
};

// --- permission -------------------------------------------------------------------------

bool AudioRecorder::isAuthorized(CaptureDevice& device) {
    return device.authorization() == MicrophoneAuthorization::authorized;
}

// The system is asked only while the choice is still open; a refusal or restriction answers false
// at once. The question runs on the pool because it may wait for the user, so the pool must not be
// null in that case.
Task<bool> AudioRecorder::requestPermission(std::shared_ptr<CaptureDevice> device,
                                            ThreadPool* pool) {
    switch (device->authorization()) {
        case MicrophoneAuthorization::authorized:
            co_return true;
        case MicrophoneAuthorization::notDetermined: {
            // Holds the device by shared pointer, keeping it alive for as long as the question is
            // pending.
            auto ask = [device](std::stop_token stop) { return device->requestAccess(stop); };
            const bool granted = co_await background(*pool, std::move(ask));
            co_return granted;
        }
        case MicrophoneAuthorization::denied:
        case MicrophoneAuthorization::restricted:
            break;
    }
    co_return false;
}

// --- takes ------------------------------------------------------------------------------

AudioRecorder::AudioRecorder(std::shared_ptr<CaptureDevice> device,
                             std::shared_ptr<MainQueue> mainQueue,
                             std::shared_ptr<const Clock> clock,
                             std::shared_ptr<const PrivateTempDir> tempDir)
    : device_(std::move(device)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      tempDir_(std::move(tempDir)) {}

// Cleans up as cancel does, but without the closing level report that reset would make.
AudioRecorder::~AudioRecorder() {
    if (meterTimer_) {
        meterTimer_->invalidate();
    }
    if (recorder_) {
        recorder_->stop();
    }
    if (fileURL_) {
        removeQuietly(*fileURL_);
    }
}

// Drops a take in progress together with its file. The members are set only once the capture runs,
// so when this throws the recorder is left idle.
void AudioRecorder::start() {
    cancel();
    std::filesystem::path path;
    try {
        path = tempDir_->createFile("dovra-", ".m4a");
    } catch (const std::exception&) {
        throw RecorderError(RecorderError::Kind::unavailable);
    }
    // The stated bit rate first; an encoder that refuses it records at its own.
    const std::optional<int> bitRates[] = {bitRate, std::nullopt};
    // A capture that cannot start also moves on to the second setting, with a fresh writer.
    for (const std::optional<int>& rate : bitRates) {
        std::unique_ptr<AacFileWriter> writer;
        try {
            writer = AacFileWriter::toFile(path, AacWriterSettings{sampleRate, 1, rate});
        } catch (const std::exception&) {
            log::info("file recorder: the encoder refused a setting: {}", log::currentFailure());
            continue;
        }
        auto recording = std::make_shared<Recording>(std::move(writer), mainQueue_);
        if (!recording->record(*device_, recording)) {
            // Finishes and lets go of the writer before its file is deleted.
            recording->stop();
            removeQuietly(path);
            continue;
        }
        recorder_ = std::move(recording);
        fileURL_ = path;
        peak_ = -160.0f;
        startMeter();
        return;
    }
    removeQuietly(path);
    throw RecorderError(RecorderError::Kind::unavailable);
}

void AudioRecorder::startMeter() {
    if (meterTimer_) {
        meterTimer_->invalidate();
    }
    // Needs the recorder to be owned by a shared_ptr; otherwise this stays empty and the ticks do
    // nothing. Being weak, it does not let the timer prolong the recorder's life.
    std::weak_ptr<AudioRecorder> weak = weak_from_this();
    auto timer = std::make_shared<MeterTimer>(clock_, mainQueue_, [weak] {
        if (auto self = weak.lock()) {
            self->tick();
        }
    });
    meterTimer_ = timer;
    timer->arm();
}

// Does nothing once the take has ended, which covers a tick that was still queued when the timer
// was invalidated.
void AudioRecorder::tick() {
    if (!recorder_ || !recorder_->isRecording()) {
        return;
    }
    recorder_->updateMeters();
    // Keeps the loudest reading of the whole take, which stop uses to tell whether it was silent.
    peak_ = std::max(peak_, recorder_->peakPower());
    // Maps -50 dB to 0 and 0 dB to 1: -20 dB gives 0.6, and the silent floor of -160 gives -2.2,
    // clamped to 0. NaN is handled first because clamp would let it through.
    float level = (recorder_->averagePower() + 50.0f) / 50.0f;
    if (std::isnan(level)) {
        level = 0.0f;
    }
    level = std::clamp(level, 0.0f, 1.0f);
    if (onLevel_) {
        onLevel_(level);
    }
}

Task<std::optional<RecordedAudio>> AudioRecorder::stop() {
    if (!recorder_) {
        co_return std::nullopt;
    }
    // Capturing goes on during the wait below, so the end of the last word is still recorded.
    // Another start or cancel may run meanwhile; the copy lets the comparison afterwards notice
    // that this take is no longer the current one.
    std::shared_ptr<Recording> take = recorder_;
    co_await sleepFor(*clock_, stopDelay, OnCancel::EndEarly);
    if (recorder_ != take || !fileURL_) {
        co_return std::nullopt;
    }
    // Reads the sound since the last timer tick into the peak. It must come before the take is
    // stopped, as tick ignores a take that no longer records.
    tick();
    const double duration = take->currentTime();
    const bool complete = take->stop();
    // The peak and path are copied out before reset, which clears the path and calls the level
    // handler.
    const float peak = peak_;
    const std::filesystem::path path = *fileURL_;
    reset();
    // A take whose writing or finishing failed is not read; its file is deleted and the answer is
    // empty.
    Bytes data = complete ? readWholeFile(path) : Bytes{};
    removeQuietly(path);
    if (data.empty()) {
        co_return std::nullopt;
    }
    // The last value marks a silent take: a peak of -60 dB sets it, one of -40 dB does not. The
    // threshold is a largest sample of about 58 out of 32767.
    RecordedAudio audio{std::move(data), duration, peak < -55.0f};
    co_return audio;
}

// With no take running this still resets, so the level handler gets a zero. The recording is
// stopped before its file is deleted, and whether it was complete does not matter here.
void AudioRecorder::cancel() {
    if (recorder_) {
        recorder_->stop();
    }
    if (fileURL_) {
        removeQuietly(*fileURL_);
    }
    reset();
}

bool AudioRecorder::isRecording() const { return recorder_ && recorder_->isRecording(); }

// Only forgets the take: finishing the recording and deleting the file are up to the caller. The
// level handler comes last, so it already sees a recorder that is idle.
void AudioRecorder::reset() {
    if (meterTimer_) {
        meterTimer_->invalidate();
        meterTimer_.reset();
    }
    recorder_.reset();
    fileURL_.reset();
    if (onLevel_) {
        onLevel_(0.0f);
    }
}

}  // namespace dovra
