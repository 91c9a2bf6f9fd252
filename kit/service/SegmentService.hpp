#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/Bytes.hpp"

namespace dovra {

struct VoiceOptions;

// The live text of a dictation in progress.
struct LiveDraft {
    std::int64_t parts = 0;  // how many parts the live text covers
    std::string text;        // as the service gave it, not trimmed
    bool raw = false;        // not polished yet

    bool operator==(const LiveDraft&) const = default;
};

// The seam through which the segment streamer sends cut segments while the user speaks. Blocks;
// throws APIError, the token provider's error, or CancellationError once `stop` is requested.
class SegmentService {
public:
    virtual ~SegmentService() = default;

    // Sends segment `seq` of request `requestID`. With `live`, returns the live text of the
    // request so far when the answer holds a complete one; otherwise nothing.
    virtual std::optional<LiveDraft> uploadSegment(const Bytes& audio, const VoiceOptions& options,
                                                   const std::string& requestID, std::int64_t seq,
                                                   bool live, std::stop_token stop) = 0;
};

}  // namespace dovra
