/*
 * Passes audio from the capturing side to a decoding thread through the shared RecognitionQueue.
 * append() converts and queues samples, finish() adds what the converter still holds, marks the
 * end and waits for the text, and cancel() abandons both. The converter and the queue have
 * separate locks, taken one after the other, so converting never holds up the decoding thread.
 */
#include "platform/QueuedRecognition.hpp"

#include <utility>

#include "foundation/Clock.hpp"
#include "foundation/Log.hpp"
#include "platform/AudioConverter.hpp"
#include "platform/PcmBuffer.hpp"

namespace dovra {

QueuedRecognition::QueuedRecognition(std::shared_ptr<RecognitionQueue> queue,
                                     std::shared_ptr<const Clock> clock)
    : queue_(std::move(queue)), clock_(std::move(clock)) {}

// Defined here because destroying converter_ needs the complete AudioConverter type, which the
// header only declares.
QueuedRecognition::~QueuedRecognition() = default;

void QueuedRecognition::append(const PcmBuffer& buffer) {
    if (buffer.empty()) return;
    std::vector<std::int16_t> samples;
    {
        std::lock_guard guard(convertLock_);
        if (buffer.format() == PcmFormat::capture()) {
            auto view = buffer.int16Samples();
            samples.assign(view.begin(), view.end());
        } else {
            try {
                // The converter is kept between buffers of one format because it can hold samples
                // back until flush().
                if (!converter_ || converter_->inputFormat() != buffer.format()) {
                    converter_ = std::make_unique<AudioConverter>(buffer.format());
                }
                PcmBuffer converted = converter_->convert(buffer);
                auto view = converted.int16Samples();
                samples.assign(view.begin(), view.end());
            } catch (const std::exception&) {
                // A buffer that cannot be converted is dropped; the rest goes on.
                log::debug("recogniser: a buffer could not be converted: {}",
                           log::currentFailure());
                return;
            }
        }
    }
    if (samples.empty()) return;
    {
        std::lock_guard guard(queue_->lock);
        if (queue_->ended || queue_->cancelled) return;
        queue_->queue.push_back(std::move(samples));
    }
    queue_->changed.notify_all();
}

std::optional<std::string> QueuedRecognition::finish(double timeLimitSeconds) {
    std::vector<std::int16_t> rest;
    {
        std::lock_guard guard(convertLock_);
        if (converter_) {
            try {
                PcmBuffer held = converter_->flush();
                auto view = held.int16Samples();
                rest.assign(view.begin(), view.end());
            } catch (const std::exception&) {
                log::debug("recogniser: the converter's tail was lost: {}", log::currentFailure());
            }
        }
    }
    {
        // The tail and the end mark go in under one lock, so the decoding thread cannot see the
        // end without the tail.
        std::lock_guard guard(queue_->lock);
        if (!rest.empty() && !queue_->ended && !queue_->cancelled) {
            queue_->queue.push_back(std::move(rest));
        }
        queue_->ended = true;
    }
    queue_->changed.notify_all();
    const std::stop_token cancelled = cancelled_.get_token();
    const bool done = queue_->result.waitUntilDone(*clock_, timeLimitSeconds, cancelled);
    // Tested before the timeout branch calls cancel(), which requests the same stop: an outside
    // cancel answers nullopt, while a timeout still answers the text heard so far.
    if (cancelled.stop_requested()) return std::nullopt;
    if (!done) {
        gaveUp_.set();
        cancel();
    }
    return queue_->result.text();
}

void QueuedRecognition::cancel() {
    {
        std::lock_guard guard(queue_->lock);
        queue_->cancelled = true;
        queue_->queue.clear();
    }
    queue_->changed.notify_all();
    cancelled_.request_stop();
}

// Unlike cancel(), leaves the queued audio in place and requests no stop.
void QueuedRecognition::close() {
    {
        std::lock_guard guard(queue_->lock);
        queue_->cancelled = true;
    }
    queue_->changed.notify_all();
}

bool QueuedRecognition::failed() const { return queue_->result.isFailed(); }

bool QueuedRecognition::gaveUp() const { return gaveUp_.isSet(); }

std::optional<std::string> QueuedRecognition::heardSoFar() const { return queue_->result.text(); }

}  // namespace dovra
