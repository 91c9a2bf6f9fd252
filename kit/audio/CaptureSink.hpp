#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/AudioConverter.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

class DeviceRecognizer;
class SampleBuffer;

// What the capture's tap feeds: converts each captured buffer to the capture format, hands
// the buffer as captured to the live recognizer, fills the take's sample buffer and reports
// a level. Shared by the main thread and the capture thread; every field is guarded by one
// lock, taken before the sample buffer's own (never the other way round).
class CaptureSink {
public:
    // Called with each converted buffer's level, on the capture thread under the lock: it
    // must only post.
    using Report = std::function<void(float level)>;

    // `ratio` is 16,000 over the input's sample rate. Starts closed, with nothing attached.
    CaptureSink(AudioConverter converter, double ratio, Report report);
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    // Capture thread: one captured buffer in the input format.
    void handle(const PcmBuffer& buffer);

    // Main thread. Starts the converter afresh, attaches the take and sets open.
    void begin(std::shared_ptr<SampleBuffer> buffer, std::shared_ptr<DeviceRecognizer> recognizer,
               bool open);
    // Stops taking buffers in (a pause); the take stays attached.
    void pause();
    // Starts the converter afresh and takes buffers in again.
    void resume();
    // Stops taking buffers in and lets go of the take. When it returns no buffer is being
    // handled into the take.
    void close();

    bool isOpen() const;

    // The level of a converted buffer: its RMS in dB against full scale, mapped linearly from
    // -50 dB (0) to 0 dB (1). A buffer without samples gives 0.
    static float level(const PcmBuffer& converted);

private:
    mutable std::mutex lock_;
    AudioConverter converter_;
    double ratio_;
    Report report_;
    std::shared_ptr<SampleBuffer> buffer_;
    std::shared_ptr<DeviceRecognizer> recognizer_;
    bool open_ = false;
    PcmBuffer scratch_;  // the converted buffer, reused from one tap buffer to the next
};

}  // namespace dovra
