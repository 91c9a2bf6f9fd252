#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "platform/PcmBuffer.hpp"

namespace dovra {

// Whether this user may record from the microphone.
enum class MicrophoneAuthorization {
    notDetermined,  // not asked yet; requestAccess asks
    restricted,     // not allowed, and the user cannot change that
    denied,         // refused
    authorized,
};

// Why a capture could not be opened or started.
class CaptureError : public std::runtime_error {
public:
    enum class Kind {
        noInput,      // there is no input to record from
        unreachable,  // the sound server cannot be reached
        refused,      // the server refused or dropped the capture
    };
    CaptureError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// Why a running capture stopped on its own. Either way it has stopped for good (isRunning is
// false) before this is reported, and it delivers nothing more.
enum class CaptureEvent {
    configurationChanged,  // the default input changed or went away, or changed its format
    deviceLost,            // the capture failed, or the sound server went away
};

// One capture from the default input, the way an audio engine taps its input node: made
// on the input current at open(), started once, stopped once.
class CaptureStream {
public:
    // Called with each captured buffer, in order, on the capture's own thread (never a
    // thread of the sound server), one at a time. The buffer is only valid during the call.
    // Neither callback may throw.
    using Tap = std::function<void(const PcmBuffer&)>;
    // Called at most once, on the same thread, after the last buffer.
    using EventHandler = std::function<void(CaptureEvent)>;

    virtual ~CaptureStream() = default;

    // The input's own format, in which every buffer arrives (interleaved).
    virtual const PcmFormat& format() const = 0;

    // Starts capturing: buffers of exactly `framesPerBuffer` frames go to `tap`. Throws
    // CaptureError when the capture cannot start; then nothing is delivered.
    virtual void start(std::size_t framesPerBuffer, Tap tap, EventHandler onEvent) = 0;

    // True from a successful start until stop() or until the capture stopped on its own.
    virtual bool isRunning() const = 0;

    // Stops capturing and releases the input. When it returns no callback is running or will
    // run (unless called from inside a callback, where it returns at once). A partial buffer
    // not yet handed over is dropped. Must not be called while holding a lock the callbacks
    // take. Idempotent; the destructor stops too.
    virtual void stop() = 0;
};

// The machine's audio input: opens captures on the current default input and answers the
// permission questions asked before any recording.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    // A new capture, not started, on the current default input in that input's own format.
    // Throws CaptureError.
    virtual std::unique_ptr<CaptureStream> open() = 0;

    // The current default input's format, nothing when there is no input.
    virtual std::optional<PcmFormat> inputFormat() = 0;

    // May block briefly (it asks the sound server).
    virtual MicrophoneAuthorization authorization() = 0;

    // Asks the user when the authorization is not determined and answers whether recording
    // is now authorized. Blocking; call it off the main thread. Throws CancellationError on
    // stop.
    virtual bool requestAccess(std::stop_token stop) = 0;
};

}  // namespace dovra
