/*
 * Plays a microphone under the test's control. The device and the streams it opens share one
 * Shared state under one mutex, so a stream can outlive the device. A started stream runs a worker
 * thread that takes commands from a queue; play(), changeInput() and loseInput() post a command to
 * the current stream and block until the worker has carried it out or the stream is stopping. Taps
 * and events are called on that worker with the mutex released. Methods whose names end in Locked
 * need the mutex held by the caller.
 */
#include "tests/support/FakeCaptureDevice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "foundation/CancellationError.hpp"

namespace dovra::test {

class FakeStream;

struct FakeCaptureDevice::Shared {
    mutable std::mutex mutex;
    // Both the workers and the waiting test sleep on this one condition, so it is signalled with
    // notify_all(): waking a single thread could pick one whose condition is still false.
    std::condition_variable changed;
    PcmFormat format;
    Signal signal;
    bool available = true;
    bool startFails = false;
    MicrophoneAuthorization authorization = MicrophoneAuthorization::authorized;
    // Used only when access is requested while the authorization is notDetermined.
    bool grant = false;
    int accessRequests = 0;
    // Lives here and not in the stream, so a new capture goes on in the signal where the last one
    // left off.
    double playedSeconds = 0.0;
    int opens = 0;
    int starts = 0;
    int running = 0;
    int mostRunning = 0;
    FakeStream* current = nullptr;  // the capture play() feeds
};

namespace {

// One order to a stream's worker: deliver `buffers` taps, or end the capture and report `event`.
struct Command {
    enum class Kind { play, end } kind;
    std::size_t buffers = 0;
    CaptureEvent event = CaptureEvent::configurationChanged;
    std::uint64_t serial = 0;
};

}  // namespace

class FakeStream final : public CaptureStream {
public:
    FakeStream(std::shared_ptr<FakeCaptureDevice::Shared> shared, PcmFormat format)
        : shared_(std::move(shared)), format_(format) {}
    ~FakeStream() override { stop(); }

    const PcmFormat& format() const override { return format_; }

    // A stream starts once: started_ stays true after stop(), so a second start is refused like
    // one made to fail. The new thread first needs the mutex held here, so it takes no command
    // before start() is done.
    void start(std::size_t framesPerBuffer, Tap tap, EventHandler onEvent) override {
        std::lock_guard guard(shared_->mutex);
        if (shared_->startFails || started_) {
            throw CaptureError(CaptureError::Kind::refused, "the fake refuses to start");
        }
        started_ = true;
        running_ = true;
        framesPerBuffer_ = framesPerBuffer;
        tap_ = std::move(tap);
        onEvent_ = std::move(onEvent);
        ++shared_->starts;
        ++shared_->running;
        // When a capture starts before the previous one has ended, this reaches 2 and stays there,
        // which lets a test notice the overlap later.
        shared_->mostRunning = std::max(shared_->mostRunning, shared_->running);
        shared_->current = this;
        worker_ = std::thread([this] { run(); });
    }

    bool isRunning() const override {
        std::lock_guard guard(shared_->mutex);
        return running_;
    }

    // Joins the worker, so it must not be called from the tap or the event handler, which run on
    // that thread. Before start() it does nothing and the stream can still be started.
    void stop() override {
        {
            std::lock_guard guard(shared_->mutex);
            if (!started_ || stopping_) {
                return;
            }
            stopping_ = true;
            endRunningLocked();
        }
        // Sent with the mutex released, as the worker needs it to see stopping_. The same signal
        // frees a test thread that waits in play().
        shared_->changed.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    // Test thread, shared mutex held: queues a command and answers its serial.
    std::uint64_t postLocked(Command command) {
        // Serials rise by one and commands are taken in order, so a single number, lastDone_,
        // tells whether any given command is finished. The caller has to signal `changed` itself.
        command.serial = ++lastPosted_;
        commands_.push_back(command);
        return command.serial;
    }
    // A stopping stream counts as done, since its worker may leave without taking the command and
    // the waiting test would hang.
    bool doneLocked(std::uint64_t serial) const { return lastDone_ >= serial || stopping_; }
    std::size_t deliveredLocked() const { return delivered_; }

private:
    // Runs both when an end command is taken and again in stop(), so running_ guards the count
    // from dropping twice. The current stream is cleared only if it is this one: stopping an older
    // capture must not detach a newer one.
    void endRunningLocked() {
        if (running_) {
            running_ = false;
            --shared_->running;
        }
        if (shared_->current == this) {
            shared_->current = nullptr;
        }
    }

    void run() {
        PcmBuffer buffer(format_, framesPerBuffer_);
        for (;;) {
            Command command;
            Signal signal;
            double start = 0.0;
            {
                std::unique_lock lock(shared_->mutex);
                shared_->changed.wait(lock, [&] { return stopping_ || !commands_.empty(); });
                // Looked at only between commands, so a play command under way delivers all its
                // buffers before stop() can return.
                if (stopping_) {
                    return;
                }
                command = commands_.front();
                commands_.pop_front();
                // Signal and time are copied once per command, so setSignal() takes effect with
                // the next command and never halfway through one.
                signal = shared_->signal;
                start = shared_->playedSeconds;
                if (command.kind == Command::Kind::end) {
                    // Done before the event is sent, so the handler already finds isRunning()
                    // false and can start another capture.
                    endRunningLocked();
                }
            }
            if (command.kind == Command::Kind::end) {
                onEvent_(command.event);
            } else {
                // One buffer is refilled for each tap. At 48000 Hz, 4096 frames move the time on
                // by about 0.0853 seconds, so the next buffer continues the signal without a gap.
                for (std::size_t i = 0; i < command.buffers; ++i) {
                    render(buffer, signal, start);
                    start += static_cast<double>(framesPerBuffer_) / format_.sampleRate;
                    tap_(buffer);
                }
            }
            {
                std::lock_guard guard(shared_->mutex);
                if (command.kind == Command::Kind::play) {
                    shared_->playedSeconds = start;
                    delivered_ += command.buffers;
                }
                // Set after the tap or handler has returned, so the waiting test sees everything
                // the callback did. A callback that itself calls play() on this stream would wait
                // for its own command.
                lastDone_ = command.serial;
            }
            shared_->changed.notify_all();
        }
    }

    void render(PcmBuffer& buffer, const Signal& signal, double start) const {
        buffer.setFrameLength(framesPerBuffer_);
        if (!signal) {
            // Zero bytes are silence in both sample formats.
            std::fill_n(buffer.data(), framesPerBuffer_ * format_.bytesPerFrame(), std::uint8_t{0});
            return;
        }
        const int channels = format_.channels;
        for (std::size_t frame = 0; frame < framesPerBuffer_; ++frame) {
            const double t = start + static_cast<double>(frame) / format_.sampleRate;
            for (int channel = 0; channel < channels; ++channel) {
                const float value = signal(t, channel);
                // Samples are interleaved: in stereo, channel 1 of frame 3 is at 3 * 2 + 1 = 7.
                const std::size_t index =
                    frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel);
                if (format_.sampleFormat == SampleFormat::float32) {
                    buffer.float32Samples()[index] = value;
                } else {
                    // Clamping comes before scaling because a value such as 1.5 would give about
                    // 49150, beyond 16 bits. 0.5 becomes 16384 and -1 becomes -32767. Float
                    // samples are passed on unclamped.
                    const long scaled = std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
                    buffer.int16Samples()[index] = static_cast<std::int16_t>(scaled);
                }
            }
        }
    }

    std::shared_ptr<FakeCaptureDevice::Shared> shared_;
    PcmFormat format_;
    // Guarded by the shared mutex:
    bool started_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::deque<Command> commands_;
    std::uint64_t lastPosted_ = 0;
    std::uint64_t lastDone_ = 0;
    std::size_t delivered_ = 0;
    // Set before the thread starts:
    std::size_t framesPerBuffer_ = 0;
    Tap tap_;
    EventHandler onEvent_;
    std::thread worker_;
};

FakeCaptureDevice::FakeCaptureDevice(PcmFormat format, Signal signal)
    : shared_(std::make_shared<Shared>()) {
    shared_->format = format;
    shared_->signal = std::move(signal);
}

FakeCaptureDevice::~FakeCaptureDevice() = default;

std::unique_ptr<CaptureStream> FakeCaptureDevice::open() {
    std::lock_guard guard(shared_->mutex);
    if (!shared_->available) {
        throw CaptureError(CaptureError::Kind::noInput, "the fake has no input");
    }
    ++shared_->opens;
    // The stream keeps the format of this moment; a later changeInput() does not alter it.
    return std::make_unique<FakeStream>(shared_, shared_->format);
}

std::optional<PcmFormat> FakeCaptureDevice::inputFormat() {
    std::lock_guard guard(shared_->mutex);
    if (!shared_->available) {
        return std::nullopt;
    }
    return shared_->format;
}

MicrophoneAuthorization FakeCaptureDevice::authorization() {
    std::lock_guard guard(shared_->mutex);
    return shared_->authorization;
}

// The cancellation check precedes the count, so a request it ends is not counted. Only
// notDetermined is settled by `grant`; once denied, further requests stay denied until
// setAuthorization() is called.
bool FakeCaptureDevice::requestAccess(std::stop_token stop) {
    checkCancelled(stop);
    std::lock_guard guard(shared_->mutex);
    ++shared_->accessRequests;
    if (shared_->authorization == MicrophoneAuthorization::notDetermined) {
        shared_->authorization =
            shared_->grant ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
    }
    return shared_->authorization == MicrophoneAuthorization::authorized;
}

void FakeCaptureDevice::setSignal(Signal signal) {
    std::lock_guard guard(shared_->mutex);
    shared_->signal = std::move(signal);
}

void FakeCaptureDevice::setAvailable(bool available) {
    std::lock_guard guard(shared_->mutex);
    shared_->available = available;
}

void FakeCaptureDevice::setStartFails(bool fails) {
    std::lock_guard guard(shared_->mutex);
    shared_->startFails = fails;
}

void FakeCaptureDevice::setAuthorization(MicrophoneAuthorization authorization, bool grant) {
    std::lock_guard guard(shared_->mutex);
    shared_->authorization = authorization;
    shared_->grant = grant;
}

int FakeCaptureDevice::accessRequests() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->accessRequests;
}

std::size_t FakeCaptureDevice::play(std::size_t buffers) {
    std::unique_lock lock(shared_->mutex);
    FakeStream* stream = shared_->current;
    if (stream == nullptr || buffers == 0) {
        return 0;
    }
    // Delivery is measured as a difference because the stream's count covers its whole life.
    const std::size_t before = stream->deliveredLocked();
    const std::uint64_t serial = stream->postLocked(Command{Command::Kind::play, buffers});
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return stream->doneLocked(serial); });
    return stream->deliveredLocked() - before;
}

std::size_t FakeCaptureDevice::playSeconds(double seconds) {
    PcmFormat format;
    {
        // The lock must end with this block, since play() takes the same non-recursive mutex.
        std::lock_guard guard(shared_->mutex);
        if (shared_->current == nullptr) {
            return 0;
        }
        format = shared_->current->format();
    }
    // Counts in buffers of 4096 frames, rounded up: one second at 48000 Hz is 11.72, so 12 are
    // played.
    const auto buffers = static_cast<std::size_t>(std::ceil(seconds * format.sampleRate / 4096.0));
    return play(buffers);
}

void FakeCaptureDevice::changeInput(PcmFormat format) {
    std::unique_lock lock(shared_->mutex);
    // Stored even when no capture runs, so the next open() uses it.
    shared_->format = format;
    FakeStream* stream = shared_->current;
    if (stream == nullptr) {
        return;
    }
    const std::uint64_t serial =
        stream->postLocked(Command{Command::Kind::end, 0, CaptureEvent::configurationChanged});
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return stream->doneLocked(serial); });
}

// Leaves the input available, so open() works again right away; use setAvailable() to take the
// input away.
void FakeCaptureDevice::loseInput() {
    std::unique_lock lock(shared_->mutex);
    FakeStream* stream = shared_->current;
    if (stream == nullptr) {
        return;
    }
    const std::uint64_t serial =
        stream->postLocked(Command{Command::Kind::end, 0, CaptureEvent::deviceLost});
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [&] { return stream->doneLocked(serial); });
}

double FakeCaptureDevice::playedSeconds() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->playedSeconds;
}

int FakeCaptureDevice::opens() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->opens;
}

int FakeCaptureDevice::starts() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->starts;
}

int FakeCaptureDevice::mostRunningAtOnce() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->mostRunning;
}

int FakeCaptureDevice::runningNow() const {
    std::lock_guard guard(shared_->mutex);
    return shared_->running;
}

}  // namespace dovra::test
