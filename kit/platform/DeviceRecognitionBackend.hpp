#pragma once

#include <optional>
#include <string>

namespace dovra {

class PcmBuffer;

// The engine that turns audio into text for a DeviceRecognizer. One backend serves one take:
// fed, then finished once or cancelled; it is never restarted.
class DeviceRecognitionBackend {
public:
    virtual ~DeviceRecognitionBackend() = default;

    // Feeds one buffer in any format. Called on the capture thread under the capture sink's
    // lock: it must not wait for recognition, nor take a lock that is held while calling
    // into the capture.
    virtual void append(const PcmBuffer& buffer) = 0;

    // Ends the input and waits up to `timeLimitSeconds` for the final text; nothing when
    // recognition failed or was cancelled. Blocking, off the main thread. The wait ends when
    // recognition is done, at the limit, or at once on cancel().
    virtual std::optional<std::string> finish(double timeLimitSeconds) = 0;

    // Stops recognizing and throws away what was heard; a finish waiting on another thread
    // ends at once. Safe from any thread.
    virtual void cancel() = 0;

    // The recognizer reported a failure.
    virtual bool failed() const = 0;
    // Finishing ran out of time before the recognizer was done.
    virtual bool gaveUp() const = 0;
};

}  // namespace dovra
