#pragma once

#include "foundation/Json.hpp"
#include "platform/HTTPTypes.hpp"
#include "selection/SelectionText.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace dovra {

class Clock;
class DovraAPI;
struct VoiceOptions;

// One chunk of a translation sent to "v1/polish" in reading mode.
namespace ReadingRequest {

inline constexpr double timeout = 900;

// {"text", "inputMode": "reading", "translationTarget"}, and "readingFallbackTarget" when the
// fallback is neither empty nor the target.
Json body(const std::string& content, const std::string& target, const std::string& fallback);
// The chunk's result. Throws APIError 503 "translation_unavailable" when the answered target
// is neither the target nor the non-empty fallback, 422 "no_clear_content" when the text is
// missing or blank. A source language that is not a well-formed tag reads as "und".
ReadingResult parse(const Json& answer, const std::string& target, const std::string& fallback);
// POST of the body as compact JSON with sorted keys ("{}" when it cannot be encoded), with
// "Content-Type", "Authorization" and "X-Dovra-Polish-Request".
HTTPRequest urlRequest(const std::string& token, const std::string& url, const Json& body,
                       const std::string& requestID);

}  // namespace ReadingRequest

namespace SelectionMessages {

// The kit's own text for an account whose e-mail address is not confirmed yet.
std::string emailNotVerified();

}  // namespace SelectionMessages

// The memory of one selection card's requests: for every distinct request body, the request id
// it went out under and the answer that came back. A retry with the same call sends again only
// the chunks that have no answer, under their earlier ids.
//
// Shared by std::shared_ptr between the card and its running requests. One mutex guards both
// maps, held for one lookup or insertion at a time and never across a request, so two attempts
// may overlap: they send the same chunk under the same id, and the later answer replaces the
// earlier one.
class SelectionCall {
public:
    // The clock dates the request ids.
    explicit SelectionCall(std::shared_ptr<const Clock> clock);
    ~SelectionCall();
    SelectionCall(const SelectionCall&) = delete;
    SelectionCall& operator=(const SelectionCall&) = delete;

    // The id kept for the key, or a new one, kept before it is returned.
    std::string requestID(const std::string& key);
    // The request body as compact JSON with sorted keys, exactly as it is sent; "" when it
    // cannot be encoded.
    static std::string answerKey(const Json& body);

    // Blocking; any thread. Throws APIError (400 "invalid_translation_target" before sending
    // anything, the chunk and join failures of ReadingRequest::parse, the service's and the
    // transport's) or CancellationError, checked before each chunk and during a request. The
    // first answered chunk fixes the result's source language and target; with none answered
    // they are "und" and the requested target.
    ReadingResult translate(const std::shared_ptr<const DovraAPI>& api, const std::string& text,
                            const std::string& target, const std::string& fallback,
                            std::stop_token stop);
    // The polished text, trimmed. Throws as translate does, without the target check.
    std::string polish(const std::shared_ptr<const DovraAPI>& api, const std::string& text,
                       const VoiceOptions& options, std::stop_token stop);

    // A polish chunk's text, untrimmed. Throws APIError 503 "translation_unavailable" when the
    // options ask for a target and the answer names another or none, 422 "no_clear_content"
    // when the text is missing or blank.
    static std::string parsePolish(const Json& answer, const VoiceOptions& options);

private:
    template <class Body, class Send, class Parse>
    std::vector<std::string> answerChunks(const std::vector<TextPart>& parts, Body body, Send send,
                                          Parse parse, const std::stop_token& stop);
    std::optional<Json> storedAnswer(const std::string& key);
    void storeAnswer(const std::string& key, Json answer);

    std::shared_ptr<const Clock> clock_;
    std::mutex lock_;
    std::map<std::string, std::string> ids_;
    std::map<std::string, Json> answers_;
};

}  // namespace dovra
