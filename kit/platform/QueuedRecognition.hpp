#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/LockedFlag.hpp"
#include "platform/RecognizedText.hpp"

namespace dovra {

class AudioConverter;
class Clock;
class PcmBuffer;

// What a recogniser's capture side and its decoding thread share: the queued audio (16 kHz
// mono), the end and a cancel, and the text. A backend's own session extends it.
struct RecognitionQueue {
    RecognizedText result;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::vector<std::int16_t>> queue;
    bool ended = false;      // no more audio comes
    bool cancelled = false;  // stop and throw it away
};

// The capture side of a recogniser that decodes on a thread of its own: each buffer converted
// to the capture format and queued (never waiting for recognition), the converter's tail added
// at the end, and the finish waited for within its limit on the clock.
class QueuedRecognition {
public:
    QueuedRecognition(std::shared_ptr<RecognitionQueue> queue, std::shared_ptr<const Clock> clock);
    ~QueuedRecognition();
    QueuedRecognition(const QueuedRecognition&) = delete;
    QueuedRecognition& operator=(const QueuedRecognition&) = delete;

    void append(const PcmBuffer& buffer);
    std::optional<std::string> finish(double timeLimitSeconds);
    void cancel();
    // Tells the decoding thread to stop, before it is joined; a finish waiting goes on waiting.
    void close();
    bool failed() const;
    bool gaveUp() const;
    std::optional<std::string> heardSoFar() const;

private:
    std::shared_ptr<RecognitionQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    std::mutex convertLock_;  // the capture thread's side: the converter
    std::unique_ptr<AudioConverter> converter_;
    LockedFlag gaveUp_;
    std::stop_source cancelled_;  // ends a finish that is waiting
};

}  // namespace dovra
