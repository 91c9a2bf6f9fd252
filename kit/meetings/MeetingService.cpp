/*
 * Turns each meeting call into one blocking POST through the shared client and passes the answer
 * to a static reader. Status uses the client's JSON call; the other three send raw bytes with
 * headers that carry the request id. The readers give optional members a default, but throw
 * APIError 502 when the member the caller depends on is absent or of the wrong type. The client
 * pointer, set once in the constructor, is the only state the calls share here.
 */
#include "meetings/MeetingService.hpp"

#include "foundation/Base64.hpp"
#include "foundation/Text.hpp"
#include "platform/APIError.hpp"
#include "service/JSONObject.hpp"
#include "stores/LanguageCatalog.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace dovra {
namespace {

constexpr const char* kStatusPath = "v1/meetings/status";
constexpr const char* kTranscribePath = "v1/meetings/transcribe";
constexpr const char* kCaptionsPath = "v1/meetings/captions";
constexpr const char* kMinutesPath = "v1/meetings/minutes";
constexpr const char* kAudioType = "audio/mp4";

// A JSON number's integer value, the fraction cut toward zero; values beyond the 64-bit range
// are clamped to it. Anything that is not a number (a boolean, a string) gives nothing.
std::optional<std::int64_t> integerOf(const Json& value) {
    using Limits = std::numeric_limits<std::int64_t>;
    // Unsigned has to be tested first: is_number_integer() is also true for unsigned numbers, and
    // reading one above the signed maximum as int64 would turn it negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        return n > static_cast<std::uint64_t>(Limits::max()) ? Limits::max()
                                                             : static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // 2^63 is exact as a double, whereas Limits::max() would round up to it. Hence >= at the
        // top and < at the bottom, where -2^63 itself still fits. So 1.9 gives 1, -1.9 gives -1
        // and 1e300 gives the maximum.
        constexpr double kTwo63 = 9223372036854775808.0;
        // NaN fails both range comparisons below and would reach the cast, which is undefined for
        // it.
        if (std::isnan(d)) return std::nullopt;
        if (d >= kTwo63) return Limits::max();
        if (d < -kTwo63) return Limits::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> secondsOf(const Json& answer, const char* key) {
    const Json* member = findMember(answer, key);
    if (member == nullptr) return std::nullopt;
    std::optional<std::int64_t> seconds = integerOf(*member);
    // Keeps the promise that MeetingStatus is never negative; an absent or non-numeric member
    // stays empty instead of becoming 0.
    if (seconds && *seconds < 0) seconds = 0;
    return seconds;
}

}  // namespace

MeetingService::MeetingService(std::shared_ptr<DovraAPI> api) : api_(std::move(api)) {
    // Refusing a null client here lets the calls below use api_ without checking it.
    if (!api_) throw std::invalid_argument("MeetingService needs a client");
}

DovraAPI::HeaderList meetingRequestHeaders(const std::string& requestID,
                                           const std::optional<std::string>& context) {
    DovraAPI::HeaderList headers = {{MeetingService::requestHeader, requestID}};
    if (context && !context->empty()) headers.emplace_back(MeetingService::contextHeader, *context);
    return headers;
}

std::string meetingContextHeader(const std::string& dictionary,
                                 const std::vector<std::string>& languages) {
    Json object = Json::object();
    object["dictionary"] = dictionary;
    object["languages"] = LanguageCatalog::normalize(languages);
    // Base64 keeps the JSON, whose strings may hold any Unicode text, within ASCII characters that
    // fit a header value.
    return base64Encode(dumpSorted(object));
}

std::string minutesRequestText(const std::string& format, const std::string& text) {
    Json object = Json::object();
    object["format"] = format;
    object["text"] = text;
    return dumpSorted(object);
}

MeetingStatus MeetingService::readStatus(const Json& answer) {
    MeetingStatus status;
    status.limitSeconds = secondsOf(answer, "limitSeconds");
    // Only the used time falls back to 0. A missing limit or remainder stays empty, since 0 would
    // read as a spent budget.
    status.usedSeconds = secondsOf(answer, "usedSeconds").value_or(0);
    status.remainingSeconds = secondsOf(answer, "remainingSeconds");
    return status;
}

TranscribeResult MeetingService::readTranscription(const Bytes& body) {
    const Json answer = parseJSONObject(body);
    const Json* text = findMember(answer, "text");
    if (text == nullptr || !text->is_string()) throw APIError(502, "transcription_failed");
    TranscribeResult result;
    result.text = text->get<std::string>();
    const Json* noSpeech = findMember(answer, "noSpeech");
    // Only a JSON true counts; 1 or "true" reads as false, as does a missing member.
    result.noSpeech = noSpeech != nullptr && noSpeech->is_boolean() && noSpeech->get<bool>();
    return result;
}

std::vector<CaptionCue> MeetingService::readCaptions(const Bytes& body) {
    const Json answer = parseJSONObject(body);
    const Json* cues = findMember(answer, "cues");
    if (cues == nullptr || !cues->is_array()) throw APIError(502, "transcription_failed");
    // An element that is not an object rejects the whole answer before any cue is built, while the
    // second loop merely drops objects with unusable members.
    for (const Json& element : *cues) {
        if (!element.is_object()) throw APIError(502, "transcription_failed");
    }
    std::vector<CaptionCue> result;
    for (const Json& element : *cues) {
        const Json* start = findMember(element, "startMs");
        const Json* end = findMember(element, "endMs");
        const Json* text = findMember(element, "text");
        if (start == nullptr || end == nullptr || text == nullptr || !text->is_string()) continue;
        const std::optional<std::int64_t> startMs = integerOf(*start);
        const std::optional<std::int64_t> endMs = integerOf(*end);
        // Compared after the fractions are cut, so a cue from 10.2 to 10.9 becomes 10 to 10 and is
        // dropped. Negative times are kept, unlike the seconds of a status.
        if (!startMs || !endMs || *startMs >= *endMs) continue;
        result.push_back(CaptionCue{*startMs, *endMs, text->get<std::string>()});
    }
    return result;
}

std::string MeetingService::readMinutes(const Bytes& body) {
    const Json answer = parseJSONObject(body);
    const Json* text = findMember(answer, "text");
    // Trimming serves only this test: minutes of nothing but white space are refused, others are
    // returned with their outer white space intact.
    if (text == nullptr || !text->is_string() ||
        trimWhitespacesAndNewlines(text->get_ref<const std::string&>()).empty()) {
        throw APIError(502, "meeting_processing_failed");
    }
    return text->get<std::string>();
}

MeetingStatus MeetingService::status(std::stop_token stop) {
    return readStatus(api_->postJSON(kStatusPath, Json::object(), statusTimeout, std::move(stop)));
}

TranscribeResult MeetingService::transcribe(const Bytes& audio, const std::string& requestID,
                                            const std::optional<std::string>& context,
                                            std::stop_token stop) {
    const Bytes answer = api_->postData(kTranscribePath, "", audio, kAudioType,
                                        meetingRequestHeaders(requestID, context),
                                        processingTimeout, std::move(stop));
    return readTranscription(answer);
}

std::vector<CaptionCue> MeetingService::captions(const Bytes& audio, const std::string& requestID,
                                                 const std::optional<std::string>& context,
                                                 std::stop_token stop) {
    const Bytes answer = api_->postData(kCaptionsPath, "", audio, kAudioType,
                                        meetingRequestHeaders(requestID, context),
                                        processingTimeout, std::move(stop));
    return readCaptions(answer);
}

std::string MeetingService::minutes(const std::string& text, const std::string& format,
                                    const std::string& requestID, std::stop_token stop) {
    // Built by the same function that gives a request its fingerprint, so the bytes sent and the
    // fingerprint cannot drift apart.
    const std::string body = minutesRequestText(format, text);
    const Bytes answer = api_->postData(kMinutesPath, "", bytesOf(body), "application/json",
                                        meetingRequestHeaders(requestID, std::nullopt),
                                        processingTimeout, std::move(stop));
    return readMinutes(answer);
}

}  // namespace dovra
