#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "service/ProgressEvent.hpp"
#include "service/SegmentService.hpp"
#include "service/VoiceService.hpp"

namespace dovra {

class DovraAPI;
struct VoiceOptions;

// The service client's voice and text calls: the finish and segment uploads, the result poll,
// and the polish and revision calls. It serves both seams over one shared DovraAPI and adds no
// state of its own, so any number of calls may run at once from any thread; it lives beside
// the client rather than inside it so the client core stays free of the voice seams.
//
// Calls block and take a stop token last. Errors reach the caller unchanged: the token
// provider's, the transport's ("network", CancellationError) and the service's APIError; the
// refusals of these calls themselves are APIError too (see each call).
class DovraVoiceCalls final : public VoiceService, public SegmentService {
public:
    explicit DovraVoiceCalls(std::shared_ptr<const DovraAPI> api);
    DovraVoiceCalls(const DovraVoiceCalls&) = delete;
    DovraVoiceCalls& operator=(const DovraVoiceCalls&) = delete;

    const std::shared_ptr<const DovraAPI>& api() const { return api_; }

    // VoiceService. The answers of the finish upload, the result poll and polishText are
    // checked against the requested target, strength and style (voiceText).
    std::string finishBasic(const Bytes& audio, const VoiceOptions& options,
                            const std::string& requestID, std::stop_token stop) override;
    std::string finishExtended(const Bytes& audio, const VoiceOptions& options,
                               const std::string& requestID, std::int64_t segments,
                               std::stop_token stop) override;
    std::string resultText(const std::string& requestID, const VoiceOptions& options,
                           std::stop_token stop) override;
    // Refuses a text over the size rules with APIError 413 "transcript_too_large", sending
    // nothing.
    std::string polishText(const std::string& text, const VoiceOptions& options,
                           const std::string& requestID, std::stop_token stop) override;
    VoiceTextResult finishDetailed(const Bytes& audio, const VoiceOptions& options,
                                   const std::string& requestID, std::int64_t segments,
                                   const ProgressHandler& onProgress,
                                   std::stop_token stop) override;
    VoiceTextResult finish(const Bytes& audio, const VoiceOptions& options,
                           const std::string& requestID, std::int64_t segments, bool restQuiet,
                           const ProgressHandler& onProgress, std::stop_token stop) override;
    VoiceTextResult result(const std::string& requestID, const VoiceOptions& options,
                           std::stop_token stop) override;

    // SegmentService.
    std::optional<LiveDraft> uploadSegment(const Bytes& audio, const VoiceOptions& options,
                                           const std::string& requestID, std::int64_t seq,
                                           bool live, std::stop_token stop) override;

    // The finish upload every finish requirement shares. With a progress handler and a
    // transport that can stream, the answer is read from the progress stream.
    VoiceTextResult uploadFinish(const Bytes& audio, const VoiceOptions& options,
                                 const std::string& requestID, std::int64_t segments,
                                 bool restQuiet, const ProgressHandler& onProgress,
                                 std::stop_token stop) const;

    // Polishes selected text; APIError 422 "no_clear_content" when the answer has no text.
    std::string polish(const std::string& text, const VoiceOptions& options,
                       const std::string& requestID, std::stop_token stop) const;
    // Rewrites an inserted text by a spoken instruction. APIError 400 "invalid_revision",
    // sending nothing, for an invalid instruction or a text that is not revisable; 422
    // "no_clear_content" when the answer has no text. `heard` is always empty.
    VoiceTextResult revise(const std::string& text, const std::string& instruction,
                           const VoiceOptions& options, const std::string& requestID,
                           std::stop_token stop) const;
    // POST "v1/polish" with polishBody, under the request id; the checked answer's object.
    Json polishRequest(const std::string& text, const VoiceOptions& options, bool dictation,
                       const std::string& revisionInstruction, const std::string& requestID,
                       std::stop_token stop) const;

    // The polish request's body; `dictation` marks text recognised on the device.
    static Json polishBody(const std::string& text, const VoiceOptions& options, bool dictation,
                           const std::string& revisionInstruction);
    // The voice text answer check: target (when one was asked), strength, style (unless
    // "standard"), then a text that is not empty once trimmed. Returns the trimmed text or
    // throws APIError 503 "translation_unavailable" / "strength_unavailable" /
    // "style_unavailable" or 422 "no_speech".
    static std::string voiceText(const Json& answer, const VoiceOptions& options);
    static VoiceTextResult voiceTextResult(const Json& answer, const VoiceOptions& options);
    // The live text of a segment answer, when its "live" object is complete.
    static std::optional<LiveDraft> liveDraft(const Json& answer);

private:
    std::shared_ptr<const DovraAPI> api_;
};

}  // namespace dovra
