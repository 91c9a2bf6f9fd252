/*
 * Builds the voice and text requests, sends them through the shared client and turns the JSON
 * answers into results. The finish calls all narrow to one upload, and the polish and revision
 * calls share one request and body builder. Answers to finish uploads, result polls and dictation
 * polish are accepted only when they repeat the requested settings; selection polish and revision
 * need no more than a text that is not blank. The caller's request id goes out in a header, or in
 * the query for a poll, and is the same on a resend.
 */
#include "service/DovraVoiceCalls.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/Text.hpp"
#include "platform/APIError.hpp"
#include "platform/HTTPTypes.hpp"
#include "service/DovraAPI.hpp"
#include "service/FormEncoding.hpp"
#include "service/Multipart.hpp"
#include "service/PurposeRules.hpp"
#include "service/RevisionRules.hpp"
#include "service/VoiceOptions.hpp"

namespace dovra {
namespace {

// Adds separators only, so the items must already be percent-encoded. "seq=3" and "incremental=1"
// become "seq=3&incremental=1"; no items give an empty query.
std::string joinQuery(const std::vector<std::string>& items) {
    std::string query;
    for (const std::string& item : items) {
        if (!query.empty()) query += '&';
        query += item;
    }
    return query;
}

// A JSON number's integer value, any fraction cut toward zero; booleans are not numbers.
// Values beyond the 64-bit range stick to its ends.
std::optional<std::int64_t> integerValue(const Json* value) {
    if (value == nullptr || !value->is_number()) return std::nullopt;
    // Unsigned goes first because the library's is_number_integer is true for unsigned values as
    // well, and reading one above the signed maximum as int64 would not keep its value.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(number > kMax ? kMax : number);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    const double number = std::trunc(value->get<double>());
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(number)) return std::nullopt;
    // The bounds lie a little inside the 64-bit range (about 9.22e18), so the cast is defined for
    // whatever gets past them. Infinities end here too.
    if (number >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (number <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// The pointer leads into the object itself, so it is good only while that object lives unchanged.
// A missing member and one of another type both give null.
const std::string* stringMember(const Json& object, std::string_view key) {
    const Json* member = findMember(object, key);
    return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                    : nullptr;
}

// The trimmed "text" of an answer, or nothing when it is missing, not text, or blank.
std::optional<std::string> usableText(const Json& answer) {
    const std::string* text = stringMember(answer, "text");
    if (text == nullptr) return std::nullopt;
    std::string trimmed = trimWhitespacesAndNewlines(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Passed on untrimmed: an empty string in the answer is an instruction that is present, not an
// absent one.
std::optional<std::string> instructionOf(const Json& answer) {
    const std::string* instruction = stringMember(answer, "userInstruction");
    return instruction ? std::optional<std::string>(*instruction) : std::nullopt;
}

// An empty function becomes null, which the client takes as a plain send without progress. The
// pointer refers to the caller's handler, which must outlive the blocking call.
const ProgressHandler* handlerOrNull(const ProgressHandler& onProgress) {
    return onProgress ? &onProgress : nullptr;
}

// A voice upload: the same boundary, id and body for the first send and the resend.
DovraAPI::RequestBuilder uploadBuilder(std::string url, std::string boundary, std::string requestID,
                                       Bytes body, double timeout) {
    // Copying a std::function copies its captures, so the audio sits behind a shared pointer and
    // is not duplicated with the builder. Each attempt copies it into its own request, which
    // leaves the original whole for a resend.
    auto shared = std::make_shared<const Bytes>(std::move(body));
    return [url = std::move(url), boundary = std::move(boundary), requestID = std::move(requestID),
            shared, timeout](const std::string& token) {
        HTTPRequest request = DovraAPI::authorizedRequest("POST", url, timeout, "Content-Type",
                                                          multipartContentType(boundary), token);
        request.setHeader("X-Dovra-Voice-Request", requestID);
        request.body = *shared;
        return request;
    };
}

}  // namespace

DovraVoiceCalls::DovraVoiceCalls(std::shared_ptr<const DovraAPI> api) : api_(std::move(api)) {
    // The calls use the client without testing it again, so a null one has to be refused here.
    if (!api_) throw std::invalid_argument("DovraVoiceCalls needs a client");
}

std::string DovraVoiceCalls::finishBasic(const Bytes& audio, const VoiceOptions& options,
                                         const std::string& requestID, std::stop_token stop) {
    // Zero segments marks a whole recording: uploadFinish then sends neither "incremental=1" nor
    // the segment fields.
    return uploadFinish(audio, options, requestID, 0, false, ProgressHandler(), std::move(stop))
        .text;
}

std::string DovraVoiceCalls::finishExtended(const Bytes& audio, const VoiceOptions& options,
                                            const std::string& requestID, std::int64_t segments,
                                            std::stop_token stop) {
    return uploadFinish(audio, options, requestID, segments, false, ProgressHandler(),
                        std::move(stop))
        .text;
}

std::string DovraVoiceCalls::resultText(const std::string& requestID, const VoiceOptions& options,
                                        std::stop_token stop) {
    return result(requestID, options, std::move(stop)).text;
}

std::string DovraVoiceCalls::polishText(const std::string& text, const VoiceOptions& options,
                                        const std::string& requestID, std::stop_token stop) {
    if (PurposeRules::isTranscriptTooLarge(text)) throw APIError(413, "transcript_too_large");
    // True marks dictation and the empty string means no revision. Unlike polish, the answer then
    // passes the full check of voiceText.
    const Json answer =
        polishRequest(text, options, true, std::string(), requestID, std::move(stop));
    return voiceText(answer, options);
}

VoiceTextResult DovraVoiceCalls::finishDetailed(const Bytes& audio, const VoiceOptions& options,
                                                const std::string& requestID, std::int64_t segments,
                                                const ProgressHandler& onProgress,
                                                std::stop_token stop) {
    return uploadFinish(audio, options, requestID, segments, false, onProgress, std::move(stop));
}

VoiceTextResult DovraVoiceCalls::finish(const Bytes& audio, const VoiceOptions& options,
                                        const std::string& requestID, std::int64_t segments,
                                        bool restQuiet, const ProgressHandler& onProgress,
                                        std::stop_token stop) {
    return uploadFinish(audio, options, requestID, segments, restQuiet, onProgress,
                        std::move(stop));
}

VoiceTextResult DovraVoiceCalls::result(const std::string& requestID, const VoiceOptions& options,
                                        std::stop_token stop) {
    // The id is encoded so that a character such as "&" in it cannot split the query. The options
    // are not sent; they serve only to check the answer, so pass those of the upload being polled.
    const std::string target =
        api_->url("v1/voice/result", "id=" + percentEncodeUnreserved(requestID));
    // Capturing by reference is enough because sendAuthorized blocks and the builder is used only
    // during that call.
    DovraAPI::RequestBuilder build = [&target](const std::string& token) {
        return DovraAPI::emptyJSONRequest(target, token);
    };
    const Json answer = api_->sendAuthorized(nullptr, build, std::move(stop));
    return voiceTextResult(answer, options);
}

std::optional<LiveDraft> DovraVoiceCalls::uploadSegment(const Bytes& audio,
                                                        const VoiceOptions& options,
                                                        const std::string& requestID,
                                                        std::int64_t seq, bool live,
                                                        std::stop_token stop) {
    // The content type and the body must carry the same boundary, so it is made once per call and
    // handed to both.
    const std::string boundary = newMultipartBoundary();
    std::vector<std::string> items{"seq=" + std::to_string(seq), "incremental=1"};
    for (std::string& item : options.queryItems()) items.push_back(std::move(item));
    if (live) items.emplace_back("live=1");
    const std::string target = api_->url("v1/voice/segment", joinQuery(items));
    const DovraAPI::RequestBuilder build = uploadBuilder(
        target, boundary, requestID, multipartVoiceBody(boundary, options.formFields(), audio),
        DovraAPI::defaultTimeout);
    const Json answer = api_->sendAuthorized(nullptr, build, std::move(stop));
    // The answer has already passed the client's check, so a failed upload throws in either mode;
    // without live its content is ignored.
    if (!live) return std::nullopt;
    return liveDraft(answer);
}

VoiceTextResult DovraVoiceCalls::uploadFinish(const Bytes& audio, const VoiceOptions& options,
                                              const std::string& requestID, std::int64_t segments,
                                              bool restQuiet, const ProgressHandler& onProgress,
                                              std::stop_token stop) const {
    const std::string boundary = newMultipartBoundary();
    std::vector<std::string> items = options.queryItems();
    std::vector<MultipartField> fields;
    // With 3 segments the query gains "incremental=1" and the form starts with segments=3, ahead
    // of the option fields. With 0 or less neither is sent, and restQuiet has no effect.
    if (segments >= 1) {
        items.emplace_back("incremental=1");
        fields.push_back({"segments", std::to_string(segments), std::nullopt});
        if (restQuiet) fields.push_back({"rest", "quiet", std::nullopt});
    }
    for (MultipartField& field : options.formFields()) fields.push_back(std::move(field));
    const std::string target = api_->url("v1/voice/finish", joinQuery(items));
    const DovraAPI::RequestBuilder build =
        uploadBuilder(target, boundary, requestID, multipartVoiceBody(boundary, fields, audio),
                      DovraAPI::longTimeout);
    const Json answer = api_->sendAuthorized(handlerOrNull(onProgress), build, std::move(stop));
    return voiceTextResult(answer, options);
}

std::string DovraVoiceCalls::polish(const std::string& text, const VoiceOptions& options,
                                    const std::string& requestID, std::stop_token stop) const {
    const Json answer =
        polishRequest(text, options, false, std::string(), requestID, std::move(stop));
    // Only the text is required here: the answer is not compared with the requested target,
    // strength or style.
    std::optional<std::string> polished = usableText(answer);
    if (!polished) throw APIError(422, "no_clear_content");
    return std::move(*polished);
}

VoiceTextResult DovraVoiceCalls::revise(const std::string& text, const std::string& instruction,
                                        const VoiceOptions& options, const std::string& requestID,
                                        std::stop_token stop) const {
    if (!RevisionRules::isValidInstruction(instruction) || !RevisionRules::isRevisable(text)) {
        throw APIError(400, "invalid_revision");
    }
    // The non-empty instruction is what makes this a revision; the body then leaves out the
    // translation target even when the options name one.
    const Json answer =
        polishRequest(text, options, false, instruction, requestID, std::move(stop));
    std::optional<std::string> revised = usableText(answer);
    if (!revised) throw APIError(422, "no_clear_content");
    return VoiceTextResult{std::move(*revised), std::string(), instructionOf(answer)};
}

Json DovraVoiceCalls::polishRequest(const std::string& text, const VoiceOptions& options,
                                    bool dictation, const std::string& revisionInstruction,
                                    const std::string& requestID, std::stop_token stop) const {
    const std::string target = api_->url("v1/polish");
    const Json body = polishBody(text, options, dictation, revisionInstruction);
    // The body is built once outside the builder, so a resend carries the same content and request
    // id and differs only in its token. The references stay valid because the send blocks.
    DovraAPI::RequestBuilder build = [&](const std::string& token) {
        HTTPRequest request = DovraAPI::jsonRequest(target, body, DovraAPI::longTimeout, token);
        request.setHeader("X-Dovra-Polish-Request", requestID);
        return request;
    };
    return api_->sendAuthorized(nullptr, build, std::move(stop));
}

// The two modes and the revision instruction decide which optional members appear. For a selection
// with the instruction "shorter" and target "ja", the body has revisionInstruction but no
// translationTarget, recognizer or purposeRewrite. Optional members are left out, not sent as
// false or empty.
Json DovraVoiceCalls::polishBody(const std::string& text, const VoiceOptions& options,
                                 bool dictation, const std::string& revisionInstruction) {
    Json body = Json::object();
    body["text"] = text;
    body["dictionary"] = options.dictionary;
    body["strength"] = options.strength;
    body["inputMode"] = dictation ? "dictation" : "selection";
    body["styleMode"] = options.style;
    if (dictation) {
        body["recognizer"] = "device";
        if (revisionInstruction.empty() && PurposeRules::wantsPurposeRewrite(text)) {
            body["purposeRewrite"] = true;
        }
    }
    if (!options.translationTarget.empty() && revisionInstruction.empty()) {
        body["translationTarget"] = options.translationTarget;
    }
    if (!revisionInstruction.empty()) body["revisionInstruction"] = revisionInstruction;
    return body;
}

// The service must repeat the settings it applied, so a text made with others is refused, not
// shown. The order of the checks picks the error when several fail: a wrong target is reported
// before a wrong strength, and blank text comes last.
std::string DovraVoiceCalls::voiceText(const Json& answer, const VoiceOptions& options) {
    if (!options.translationTarget.empty()) {
        const std::string* target = stringMember(answer, "translationTarget");
        if (target == nullptr || *target != options.translationTarget) {
            throw APIError(503, "translation_unavailable");
        }
    }
    // A missing or non-numeric strength gives an empty optional, which equals no number and so
    // fails. If 2 was asked for, 2 and 2.0 pass, while "2" and true do not.
    if (integerValue(findMember(answer, "strength")) != options.strength) {
        throw APIError(503, "strength_unavailable");
    }
    // The standard style needs no confirmation, so an answer without styleMode passes when that
    // was requested.
    if (options.style != "standard") {
        const std::string* style = stringMember(answer, "styleMode");
        if (style == nullptr || *style != options.style) throw APIError(503, "style_unavailable");
    }
    std::optional<std::string> text = usableText(answer);
    if (!text) throw APIError(422, "no_speech");
    return std::move(*text);
}

VoiceTextResult DovraVoiceCalls::voiceTextResult(const Json& answer, const VoiceOptions& options) {
    VoiceTextResult result;
    // The check runs first and may throw. After it, a missing heardText just leaves `heard` as it
    // was constructed and is no error.
    result.text = voiceText(answer, options);
    if (const std::string* heard = stringMember(answer, "heardText")) result.heard = *heard;
    result.instruction = instructionOf(answer);
    return result;
}

// An incomplete draft gives nothing instead of an error, so it does not fail a segment that was
// uploaded. The text is kept untrimmed and may be empty.
std::optional<LiveDraft> DovraVoiceCalls::liveDraft(const Json& answer) {
    const Json* live = findMember(answer, "live");
    if (live == nullptr || !live->is_object()) return std::nullopt;
    const std::string* text = stringMember(*live, "text");
    std::optional<std::int64_t> parts = integerValue(findMember(*live, "parts"));
    if (text == nullptr || !parts) return std::nullopt;
    // The raw mark counts at either level, on the answer or inside its "live" object.
    return LiveDraft{*parts, *text, isLiveRaw(answer) || isLiveRaw(*live)};
}

}  // namespace dovra
