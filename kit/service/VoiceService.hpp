#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/Bytes.hpp"
#include "service/ProgressEvent.hpp"

namespace dovra {

struct VoiceOptions;

// The final text of a voice call.
struct VoiceTextResult {
    std::string text;   // trimmed; never empty
    std::string heard;  // what the service heard, as it gave it; empty when it gave none
    std::optional<std::string> instruction;  // the instruction the service reports, if any

    bool operator==(const VoiceTextResult&) const = default;
};

// The seam through which the dictation engine and the voice pipeline reach the service; tests
// hand in doubles. Every call blocks, may throw APIError or the token provider's error, and
// throws CancellationError once `stop` is requested. An empty progress handler means none.
class VoiceService {
public:
    virtual ~VoiceService() = default;

    // The finish upload with no segments, the rest not quiet and no progress: the text alone.
    virtual std::string finishBasic(const Bytes& audio, const VoiceOptions& options,
                                    const std::string& requestID, std::stop_token stop) = 0;
    virtual std::string finishExtended(const Bytes& audio, const VoiceOptions& options,
                                       const std::string& requestID, std::int64_t segments,
                                       std::stop_token stop) = 0;
    // The result poll's text alone.
    virtual std::string resultText(const std::string& requestID, const VoiceOptions& options,
                                   std::stop_token stop) = 0;
    // Polishes text recognised on the device.
    virtual std::string polishText(const std::string& text, const VoiceOptions& options,
                                   const std::string& requestID, std::stop_token stop) = 0;
    virtual VoiceTextResult finishDetailed(const Bytes& audio, const VoiceOptions& options,
                                           const std::string& requestID, std::int64_t segments,
                                           const ProgressHandler& onProgress,
                                           std::stop_token stop) = 0;
    // `segments` leading segments went ahead through the segment upload; `restQuiet` says the
    // audio after them holds no speech (it counts only with at least one segment).
    virtual VoiceTextResult finish(const Bytes& audio, const VoiceOptions& options,
                                   const std::string& requestID, std::int64_t segments,
                                   bool restQuiet, const ProgressHandler& onProgress,
                                   std::stop_token stop) = 0;
    // Asks for the result of a request the service finished later than its upload.
    virtual VoiceTextResult result(const std::string& requestID, const VoiceOptions& options,
                                   std::stop_token stop) = 0;
};

}  // namespace dovra
