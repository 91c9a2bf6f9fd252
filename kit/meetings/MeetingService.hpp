#pragma once

#include "meetings/MeetingBackend.hpp"
#include "service/DovraAPI.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

// The meeting endpoints through the account's DovraAPI: "v1/meetings/status" (JSON, 60 s),
// "v1/meetings/transcribe" and "v1/meetings/captions" (the part's audio as "audio/mp4", 900 s,
// with the request id and the context in their headers) and "v1/meetings/minutes" ({"format",
// "text"} compact with sorted keys, 900 s, the request id alone). Answers are read tolerantly;
// a 2xx answer that lacks what the call needs throws APIError 502 ("transcription_failed" for
// transcribe and captions, "meeting_processing_failed" for minutes). Everything DovraAPI throws
// passes through. No state beyond the client; no retries here.
class MeetingService final : public MeetingBackend {
public:
    static constexpr const char* requestHeader = "X-Dovra-Voice-Request";
    static constexpr const char* contextHeader = "X-Dovra-Context";
    static constexpr double statusTimeout = 60;
    static constexpr double processingTimeout = 900;

    explicit MeetingService(std::shared_ptr<DovraAPI> api);

    const std::shared_ptr<DovraAPI>& api() const { return api_; }

    MeetingStatus status(std::stop_token stop) override;
    TranscribeResult transcribe(const Bytes& audio, const std::string& requestID,
                                const std::optional<std::string>& context,
                                std::stop_token stop) override;
    std::vector<CaptionCue> captions(const Bytes& audio, const std::string& requestID,
                                     const std::optional<std::string>& context,
                                     std::stop_token stop) override;
    std::string minutes(const std::string& text, const std::string& format,
                        const std::string& requestID, std::stop_token stop) override;

    // The readers of the answers, on their own for tests of odd answers.
    static MeetingStatus readStatus(const Json& answer);
    static TranscribeResult readTranscription(const Bytes& body);
    static std::vector<CaptionCue> readCaptions(const Bytes& body);
    static std::string readMinutes(const Bytes& body);

private:
    std::shared_ptr<DovraAPI> api_;
};

// The request-id header, then the context header when the context is present and not empty.
DovraAPI::HeaderList meetingRequestHeaders(const std::string& requestID,
                                           const std::optional<std::string>& context);

// Base64 of {"dictionary", "languages"} (the languages normalised by the language catalog)
// written compact with sorted keys.
std::string meetingContextHeader(const std::string& dictionary,
                                 const std::vector<std::string>& languages);

// The minutes request body, which is also the fingerprint of a minutes request:
// {"format","text"} compact with sorted keys.
std::string minutesRequestText(const std::string& format, const std::string& text);

}  // namespace dovra
