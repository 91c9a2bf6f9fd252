#pragma once

#include "foundation/Bytes.hpp"
#include "meetings/Recording.hpp"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

// The time budget of meeting processing as the service reports it; never negative.
struct MeetingStatus {
    std::optional<std::int64_t> limitSeconds;
    std::int64_t usedSeconds = 0;
    std::optional<std::int64_t> remainingSeconds;

    bool operator==(const MeetingStatus&) const = default;
};

struct TranscribeResult {
    std::string text;
    bool noSpeech = false;

    bool operator==(const TranscribeResult&) const = default;
};

// How the recording processor reaches the meeting endpoints. Every call blocks, may run from
// any thread at once, and throws CancellationError once `stop` is requested (a request in
// flight is abandoned), APIError for a refused or unusable answer.
class MeetingBackend {
public:
    virtual ~MeetingBackend() = default;

    virtual MeetingStatus status(std::stop_token stop) = 0;
    // One part's audio, under `requestID`, with the meeting context when there is one.
    virtual TranscribeResult transcribe(const Bytes& audio, const std::string& requestID,
                                        const std::optional<std::string>& context,
                                        std::stop_token stop) = 0;
    virtual std::vector<CaptionCue> captions(const Bytes& audio, const std::string& requestID,
                                             const std::optional<std::string>& context,
                                             std::stop_token stop) = 0;
    // The minutes of `text` in `format` ("concise" or "detailed").
    virtual std::string minutes(const std::string& text, const std::string& format,
                                const std::string& requestID, std::stop_token stop) = 0;
};

}  // namespace dovra
