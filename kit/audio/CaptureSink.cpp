#include "audio/CaptureSink.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/SampleBuffer.hpp"
#include "foundation/Log.hpp"
#include "recognition/DeviceRecognizer.hpp"

namespace dovra {

CaptureSink::CaptureSink(AudioConverter converter, double ratio, Report report)
    : converter_(std::move(converter)), ratio_(ratio), report_(std::move(report)) {}

void CaptureSink::handle(const PcmBuffer& buffer) {
    std::lock_guard guard(lock_);
    if (!open_ || !buffer_) {
        return;
    }
    if (recognizer_) {
        try {
            recognizer_->append(buffer);
        } catch (...) {
            // The live text is a side attempt: its failure never costs the take audio.
            log::debug("capture: live recogniser refused a buffer: {}", log::currentFailure());
        }
    }
    try {
        const auto capacity =
            static_cast<std::size_t>(static_cast<double>(buffer.frameLength()) * ratio_) + 32;
        if (scratch_.frameCapacity() < capacity) {
            scratch_ = PcmBuffer(PcmFormat::capture(), capacity);
        }
        scratch_.setFrameLength(0);
        // What does not fit stays in the converter for the next buffer; it is never told the
        // stream ended, so it keeps its state from one tap buffer to the next.
        if (converter_.convert(buffer, scratch_) == 0) {
            return;
        }
        buffer_->append(scratch_);
        if (report_) {
            report_(level(scratch_));
        }
    } catch (...) {
        // A buffer that cannot be converted is dropped; capture goes on.
        log::debug("capture: a buffer could not be converted: {}", log::currentFailure());
    }
}

void CaptureSink::begin(std::shared_ptr<SampleBuffer> buffer,
                        std::shared_ptr<DeviceRecognizer> recognizer, bool open) {
    std::shared_ptr<SampleBuffer> oldBuffer;
    std::shared_ptr<DeviceRecognizer> oldRecognizer;
    std::lock_guard guard(lock_);
    converter_.reset();
    oldBuffer = std::exchange(buffer_, std::move(buffer));
    oldRecognizer = std::exchange(recognizer_, std::move(recognizer));
    open_ = open;
    // What was attached before is let go after the lock (declared first, destroyed last).
}

void CaptureSink::pause() {
    std::lock_guard guard(lock_);
    open_ = false;
}

void CaptureSink::resume() {
    std::lock_guard guard(lock_);
    converter_.reset();
    open_ = true;
}

void CaptureSink::close() {
    std::shared_ptr<SampleBuffer> oldBuffer;
    std::shared_ptr<DeviceRecognizer> oldRecognizer;
    std::lock_guard guard(lock_);
    open_ = false;
    oldBuffer = std::move(buffer_);
    oldRecognizer = std::move(recognizer_);
    buffer_.reset();
    recognizer_.reset();
}

bool CaptureSink::isOpen() const {
    std::lock_guard guard(lock_);
    return open_;
}

float CaptureSink::level(const PcmBuffer& converted) {
    const auto samples = converted.int16Samples();
    if (samples.empty()) {
        return 0.0f;
    }
    double sum = 0.0;
    for (std::int16_t sample : samples) {
        const double x = static_cast<double>(sample) / 32767.0;
        sum += x * x;
    }
    const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
    const double decibels = rms > 0.0 ? 20.0 * std::log10(rms) : -160.0;
    return static_cast<float>(std::clamp((decibels + 50.0) / 50.0, 0.0, 1.0));
}

}  // namespace dovra
