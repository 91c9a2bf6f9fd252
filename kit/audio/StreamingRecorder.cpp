/*
 * Records dictation takes from the default input. start gives each take a fresh SampleBuffer, with
 * a temporary file when one can be made, and points the sink at it; the capture thread then feeds
 * the sink, while levels and input changes come back as posts on the main queue. engine_ and
 * buffer_ together mean that a take is running, and ready_ decides whether the capture outlives
 * it. stop detaches the take before turning it into audio, and reopen swaps the capture beneath a
 * running take while keeping its buffer.
 */
#include "audio/StreamingRecorder.hpp"

#include <cmath>
#include <system_error>

#include "audio/AACEncoder.hpp"
#include "audio/CaptureSink.hpp"
#include "audio/RecorderError.hpp"
#include "audio/SpeechCapture.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/PrivateTempDir.hpp"
#include "foundation/ReadWholeFile.hpp"
#include "platform/AacFileWriter.hpp"
#include "platform/AudioConverter.hpp"
#include "platform/CaptureDevice.hpp"
#include "platform/PcmBuffer.hpp"
#include "recognition/DeviceRecognizer.hpp"

namespace dovra {
namespace {

[[noreturn]] void unavailable() { throw RecorderError(RecorderError::Kind::unavailable); }

}  // namespace

// A capture with the sink its tap feeds.
struct StreamingRecorder::Engine {
    std::unique_ptr<CaptureStream> stream;
    std::shared_ptr<CaptureSink> sink;
    PcmFormat format;
    // Tells which capture a posted change came from. Ids start at 1, which leaves 0 free to mean
    // none.
    std::uint64_t id = 0;
};

StreamingRecorder::StreamingRecorder(std::shared_ptr<CaptureDevice> device,
                                     std::shared_ptr<MainQueue> mainQueue,
                                     std::shared_ptr<const Clock> clock,
                                     std::shared_ptr<const PrivateTempDir> tempDir)
    : device_(std::move(device)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      tempDir_(std::move(tempDir)) {}

StreamingRecorder::~StreamingRecorder() {
    configObserver_ = 0;
    if (engine_) {
        engine_->stop();
    }
    if (sink_) {
        sink_->close();
    }
    if (buffer_) {
        buffer_->closeFile();
    }
    deleteFile(fileURL_);
}

// --- the capture ------------------------------------------------------------------------

StreamingRecorder::Engine StreamingRecorder::buildEngine() {
    SpeechCapture capture = SpeechCapture::open(*device_);
    // Held weakly, so that a queued callback neither keeps the recorder alive nor touches it once
    // it is gone.
    std::weak_ptr<StreamingRecorder> weak = weak_from_this();
    std::shared_ptr<MainQueue> queue = mainQueue_;
    // Runs on the capture thread under the sink's lock: it only posts.
    auto report = [weak, queue](float level) {
        queue->post([weak, level] {
            if (auto self = weak.lock()) {
                self->postLevel(level);
            }
        });
    };
    Engine engine;
    engine.format = capture.format;
    engine.sink = std::make_shared<CaptureSink>(std::move(*capture.converter), capture.ratio,
                                                std::move(report));
    engine.id = nextEngineId_++;
    std::shared_ptr<CaptureSink> sink = engine.sink;
    // The tap shares ownership of the sink, so a buffer still being handled has a valid one even
    // after the recorder resets its own pointer.
    auto tap = [sink](const PcmBuffer& buffer) { sink->handle(buffer); };
    auto onEvent = [weak, queue, id = engine.id](CaptureEvent) {
        queue->post([weak, id] {
            if (auto self = weak.lock()) {
                self->configurationChanged(id);
            }
        });
    };
    capture.start(tapFrames, std::move(tap), std::move(onEvent));
    engine.stream = std::move(capture.stream);
    return engine;
}

void StreamingRecorder::adopt(Engine engine) {
    engine_ = std::move(engine.stream);
    sink_ = std::move(engine.sink);
    inputFormat_ = engine.format;
    // From here on, a change still queued from an earlier capture carries another id and is
    // ignored.
    configObserver_ = engine.id;
    engineLostReported_ = false;
}

void StreamingRecorder::openEngine() { adopt(buildEngine()); }

// Stops the capture and lets go of it and its sink, with nothing else of closeEngine.
void StreamingRecorder::stopCapture() {
    // No capture has id 0, so changes already queued from this one are dropped when they arrive.
    configObserver_ = 0;
    if (engine_) {
        engine_->stop();
    }
    if (sink_) {
        sink_->close();
    }
    engine_.reset();
    sink_.reset();
}

void StreamingRecorder::closeEngine() {
    stopCapture();
    sendLevel(0.0f);
    // A setHeld(false) made while the recorder was busy takes effect here.
    if (heldMode_.dropPending) {
        heldMode_ = HeldSessionMode{};
    }
    // Moved out before the calls, so a waiter that opens a new capture and calls whenClosed adds
    // to a fresh list, not to the one being walked.
    std::vector<std::function<void()>> waiters = std::move(closeWaiters_);
    closeWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter();
    }
}

void StreamingRecorder::whenClosed(std::function<void()> callback) {
    if (!engine_) {
        callback();
        return;
    }
    closeWaiters_.push_back(std::move(callback));
}

// --- takes ------------------------------------------------------------------------------

void StreamingRecorder::start(std::shared_ptr<DeviceRecognizer> recognizer) {
    // The earlier take is dropped before anything can fail, so it is gone even when start throws.
    cancel();
    if (ready_) {
        if (!engine_ || !engine_->isRunning()) {
            unavailable();
        }
    } else {
        closeEngine();
        openEngine();
    }
    if (!sink_) {
        unavailable();
    }
    std::optional<std::filesystem::path> path;
    std::unique_ptr<AacFileWriter> writer;
    try {
        path = tempDir_->createFile("dovra-", ".m4a");
        writer = AACEncoder::openWriter(*path);
    } catch (const std::exception&) {
        // The take runs in memory only; stop encodes it from there.
        log::warn("recording: no file for the take, kept in memory: {}", log::currentFailure());
        // The path is set when createFile succeeded but openWriter threw, and the file left behind
        // is removed here.
        deleteFile(path);
        path.reset();
        writer.reset();
    }
    auto buffer = std::make_shared<SampleBuffer>(memoryLimit, std::move(writer));
    buffer_ = buffer;
    fileURL_ = path;
    paused_ = false;
    reopens_ = 0;
    recognizer_ = recognizer;
    // The last argument is true because a new take starts unpaused; reopen passes !paused_ in its
    // place.
    sink_->begin(std::move(buffer), std::move(recognizer), true);
}

void StreamingRecorder::pause() {
    if (!isRecording() || paused_) {
        return;
    }
    sink_->pause();
    paused_ = true;
    sendLevel(0.0f);
}

void StreamingRecorder::resume() {
    if (!isRecording() || !paused_) {
        return;
    }
    sink_->resume();
    paused_ = false;
}

Task<std::optional<StreamingRecorder::Take>> StreamingRecorder::stop() {
    if (!engine_ || !buffer_) {
        co_return std::nullopt;
    }
    // This copy keeps the buffer alive across the wait, so its address cannot be reused and the
    // comparison below reliably tells whether cancel or a new start came in between.
    std::shared_ptr<SampleBuffer> take = buffer_;
    if (!paused_) {
        // Lets the last audio reach the buffer; a cancelled wait just ends early.
        co_await sleepFor(*clock_, stopDelay, OnCancel::EndEarly);
    }
    if (!engine_ || buffer_ != take) {
        co_return std::nullopt;
    }
    sink_->close();
    buffer_.reset();
    recognizer_.reset();
    paused_ = false;
    if (ready_) {
        sendLevel(0.0f);
    } else {
        closeEngine();
    }

    const bool fileComplete = take->closeFile();
    const std::optional<std::filesystem::path> path = std::exchange(fileURL_, std::nullopt);
    const std::size_t total = take->total();
    const float peak = take->peak();
    // A peak of 0 has no logarithm and counts as silent. Otherwise the threshold falls between 58
    // (about -55.04 dB, silent) and 59 (about -54.89 dB, not silent).
    const bool silent = !(peak > 0.0f) || 20.0 * std::log10(peak / 32767.0) < -55.0;

    Bytes data;
    if (path) {
        // A file with a failed write or an unclean finish is not read; data stays empty and the
        // take is encoded from memory below.
        if (fileComplete) {
            data = readWholeFile(*path);
        }
        deleteFile(path);
    }
    if (data.empty()) {
        // A take of 700 s counts 11,200,000 samples against a limit of 9,840,000, so without its
        // file it is given up rather than returned cut short.
        if (total > take->memoryLimit()) {
            co_return std::nullopt;  // memory holds only the start of the take
        }
        try {
            const std::vector<std::int16_t> samples = take->samples(0);
            data = AACEncoder::encode(samples, 0.0);
        } catch (const std::exception&) {
            log::warn("recording: the take could not be encoded: {}", log::currentFailure());
            co_return std::nullopt;
        }
    }
    if (data.empty()) {
        co_return std::nullopt;
    }
    // The length comes from the count of captured samples, stored or not: 160,000 of them make 10
    // s.
    RecordedAudio audio{std::move(data), static_cast<double>(total) / kSpeechSampleRate, silent};
    SampleBufferSnapshot snapshot{std::move(take)};
    Take result(std::move(audio), std::move(snapshot));
    co_return result;
}

void StreamingRecorder::cancel() {
    if (sink_) {
        sink_->close();
    }
    if (buffer_) {
        // The writer is finished before its file is deleted; the answer does not matter, as the
        // take is being dropped.
        buffer_->closeFile();
    }
    deleteFile(fileURL_);
    buffer_.reset();
    recognizer_.reset();
    fileURL_.reset();
    paused_ = false;
    sendLevel(0.0f);
}

void StreamingRecorder::discard() {
    cancel();
    if (!ready_) {
        closeEngine();
    }
}

// --- ready and held modes ---------------------------------------------------------------

void StreamingRecorder::prepareReady() {
    cancel();
    if (!ready_) {
        closeEngine();
    } else {
        // The new capture replaces the running one: stop that first, so the input is never
        // opened twice, but this is no close (the waiters keep waiting).
        stopCapture();
    }
    openEngine();
    // Set only once the capture is open. If ready mode was already on and openEngine throws,
    // ready_ stays true with no capture, and isReady answers false.
    ready_ = true;
}

void StreamingRecorder::leaveReady() {
    cancel();
    // Cleared before the close, so a waiter that starts a take opens its own capture instead of
    // being refused for lack of a running one.
    ready_ = false;
    closeEngine();
}

bool StreamingRecorder::setHeld(bool on) {
    // While busy, the mode cannot be switched on, and switching it off waits for closeEngine. With
    // the mode active during a take, setHeld(false) answers false and marks the drop; a
    // setHeld(true) before the close withdraws it and answers true.
    const bool busy = engine_ != nullptr || buffer_ != nullptr || ready_;
    if (!busy) {
        heldMode_ = HeldSessionMode{on, false};
        return true;
    }
    if (on) {
        heldMode_.dropPending = false;
        return heldMode_.active;
    }
    if (heldMode_.active) {
        heldMode_.dropPending = true;
        return false;
    }
    return true;
}

bool StreamingRecorder::isRecording() const { return buffer_ != nullptr && engine_ != nullptr; }

bool StreamingRecorder::isPaused() const { return paused_ && isRecording(); }

// ready_ alone is not enough, since a kept capture can stop by itself while the mode stays on.
bool StreamingRecorder::isReady() const { return ready_ && engine_ && engine_->isRunning(); }

bool StreamingRecorder::isHeld() const { return heldMode_.active; }

// --- input changes ----------------------------------------------------------------------

void StreamingRecorder::configurationChanged(std::uint64_t engineId) {
    if (engineId != configObserver_ || !engine_) {
        return;
    }
    if (ready_) {
        // The kept capture is gone; whoever relies on ready mode must hear of it, or the
        // next take would find out only by failing to start.
        if (!engine_->isRunning() && !engineLostReported_) {
            engineLostReported_ = true;
            if (onEngineLost_) {
                onEngineLost_();
            }
        }
        return;
    }
    if (engine_->isRunning()) {
        return;
    }
    reopen();
}

void StreamingRecorder::reopen() {
    // After eight rebuilds a further loss leaves the stopped capture in place. engine_ is still
    // set, so stop can return what was recorded.
    if (!isRecording() || reopens_ >= maxReopens) {
        return;
    }
    // Counted before the attempt, so a failed rebuild uses up one of the eight too.
    ++reopens_;
    engine_->stop();
    std::optional<Engine> rebuilt;
    try {
        rebuilt.emplace(buildEngine());
    } catch (const RecorderError&) {
        // The take keeps what it has; stop hands that back.
        log::warn("recording: capture ended early: {}", log::currentFailure());
        sendLevel(0.0f);
        return;
    }
    // The old sink is closed before the new one begins, as both would feed the same buffer.
    sink_->close();
    // Compared before adopt, which overwrites inputFormat_ with the new format.
    if (recognizer_ && rebuilt->format != inputFormat_) {
        // The recognizer has heard the input so far in the old format; what it would make of
        // the rest is not the take's text.
        recognizer_->markIncomplete();
        recognizer_->cancel();
        recognizer_.reset();
    }
    adopt(std::move(*rebuilt));
    // The same buffer goes on, so the count and peak cover the whole take, and a paused take stays
    // paused on the new input.
    sink_->begin(buffer_, recognizer_, !paused_);
}

// --- levels -----------------------------------------------------------------------------

void StreamingRecorder::postLevel(float level) {
    // A level posted just before a pause or the end of a take may arrive after it; dropping it
    // keeps the 0 already sent as the last word.
    if (!buffer_ || paused_) {
        return;
    }
    const Clock::TimePoint now = clock_->now();
    // Levels arriving at 0, 20, 40 and 60 ms pass at 0 and 60. The zeros sent directly through
    // sendLevel skip this limit and leave lastLevel_ alone.
    if (lastLevel_ && now - *lastLevel_ < levelInterval) {
        return;
    }
    lastLevel_ = now;
    sendLevel(level);
}

void StreamingRecorder::sendLevel(float level) {
    if (onLevel_) {
        onLevel_(level);
    }
}

void StreamingRecorder::deleteFile(const std::optional<std::filesystem::path>& path) {
    if (path) {
        // The overload with an error code reports a failed removal without throwing, which matters
        // because the destructor calls this too.
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
}

}  // namespace dovra
