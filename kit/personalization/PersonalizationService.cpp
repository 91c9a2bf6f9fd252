/*
 * Asks three endpoints for a reading script, a voice profile and a speaker comparison, and turns
 * their loosely typed JSON into checked values. Optional or malformed parts of an answer mostly
 * become a default or an empty result. An uploaded reading goes further: consent and account are
 * checked on both sides of the blocking upload, and the analysis is then handed to the store with
 * the epoch taken at the start. Kept recordings and comparisons go straight to the endpoint, and
 * their results are returned without touching the store.
 */
#include "personalization/PersonalizationService.hpp"

#include "foundation/Base64.hpp"
#include "foundation/CancellationError.hpp"
#include "foundation/Date.hpp"
#include "foundation/LanguageTag.hpp"
#include "foundation/Text.hpp"
#include "personalization/PersonalizationError.hpp"
#include "personalization/PersonalizationStore.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"
#include "service/FormEncoding.hpp"
#include "service/JSONObject.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace dovra {
namespace {

constexpr std::string_view kScriptPath = "v1/personalize/script";
constexpr std::string_view kProfilePath = "v1/personalize/profile";
constexpr std::string_view kSpeakersPath = "v1/personalize/speakers";

using Kind = PersonalizationError::Kind;

// "steps" as a list of objects only.
std::vector<PersonalizationService::Step> readSteps(const Json& answer) {
    std::vector<PersonalizationService::Step> steps;
    const Json* list = findMember(answer, "steps");
    if (list == nullptr || !list->is_array()) return steps;
    // One entry of the wrong type refuses the whole list, so a half-understood script is never
    // shown. The check runs over the full list before a step is built.
    for (const Json& entry : *list) {
        if (!entry.is_object()) return {};
    }
    for (const Json& entry : *list) {
        const std::string text =
            trimWhitespacesAndNewlines(tolerantField<std::string>(entry, "text").value_or(""));
        if (text.empty()) continue;
        // An absent "type" also differs from "read" and drops the entry, while an absent "free"
        // keeps it. So {"type":"read","text":" Hi "} gives the step "Hi".
        if (tolerantField<std::string>(entry, "type") != "read") continue;
        if (tolerantField<bool>(entry, "free") == true) continue;
        steps.push_back({text});
    }
    return steps;
}

std::vector<PersonalizationService::Step> readSentences(const Json& answer) {
    std::vector<PersonalizationService::Step> steps;
    const Json* list = findMember(answer, "sentences");
    if (list == nullptr || !list->is_array()) return steps;
    // Same rule as in readSteps(): one entry that is not a string empties the result, while blank
    // strings are merely left out.
    for (const Json& entry : *list) {
        if (!entry.is_string()) return {};
    }
    for (const Json& entry : *list) {
        std::string text = trimWhitespacesAndNewlines(entry.get<std::string>());
        if (!text.empty()) steps.push_back({std::move(text)});
    }
    return steps;
}

int readMaxSeconds(const Json& answer) {
    const Json* value = findMember(answer, "maxSeconds");
    if (value == nullptr || !value->is_number()) return 60;
    const double seconds = value->get<double>();
    // The integer value; anything beyond an int is held at its edge.
    if (!(seconds == seconds)) return 60;
    // Converting a double outside int's range is undefined behaviour, so both edges are settled
    // before the cast. The cast then drops the fraction: 45.9 gives 45.
    if (seconds >= 2147483647.0) return 2147483647;
    if (seconds <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(seconds);
}

}  // namespace

// isCurrent must hold a callable, since submitReading() calls it without testing for an empty
// function.
PersonalizationService::PersonalizationService(std::shared_ptr<DovraAPI> api,
                                               std::shared_ptr<PersonalizationStore> store,
                                               std::function<bool()> isCurrent)
    : api_(std::move(api)), store_(std::move(store)), isCurrent_(std::move(isCurrent)) {}

std::string PersonalizationService::uploadLanguage(std::string_view language) {
    if (isSimpleLanguageTag(language)) return std::string(language);
    return "en";
}

PersonalizationService::Script PersonalizationService::script(const std::string& language,
                                                              std::stop_token stop) const {
    if (!store_->isConsented()) throw PersonalizationError(Kind::consentRequired);
    // The language goes into the JSON body as given; the fallback to "en" applies to uploads,
    // where it is part of the query.
    const Json answer = api_->postJSONObject(kScriptPath, Json{{"language", language}},
                                             scriptTimeout, std::move(stop));
    Script script;
    script.steps = readSteps(answer);
    // Sentences are the fallback whenever no usable step is left, also when steps were sent but
    // all filtered out. If both lists are empty the script has no steps and nothing is thrown.
    if (script.steps.empty()) script.steps = readSentences(answer);
    script.maxSeconds = readMaxSeconds(answer);
    return script;
}

VoiceAnalysis PersonalizationService::submitReading(const Bytes& wav, const std::string& language,
                                                    std::stop_token stop) const {
    // Taken before the checks and the upload. If consent is withdrawn and granted again meanwhile,
    // the consent test passes but the epoch has moved, and storeAnalysis() refuses the result.
    const std::uint64_t epoch = store_->epoch();
    if (!store_->isConsented()) throw PersonalizationError(Kind::consentRequired);
    if (!isCurrent_()) throw PersonalizationError(Kind::accountChanged);
    const std::string query = "language=" + percentEncodeUnreserved(uploadLanguage(language));
    // The stop token is copied, not moved, because it is needed again after the upload.
    const Bytes body =
        api_->postData(kProfilePath, query, wav, "audio/wav", {}, uploadTimeout, stop);
    std::optional<VoiceAnalysis> analysis = parseProfileAnswer(parseJSONObject(body));
    if (!analysis) throw APIError(502, "profile_failed");
    // Asked again because consent or the account may have changed while the upload blocked.
    if (!isCurrent_() || !store_->isConsented()) throw PersonalizationError(Kind::consentRequired);
    // A stop requested after the answer arrived still keeps the analysis from being stored.
    checkCancelled(stop);
    // Passing false for force keeps the epoch comparison active.
    store_->storeAnalysis(*analysis, Date::fromSystem(std::chrono::system_clock::now()), epoch,
                          false);
    // This is the analysis as the service gave it; the stored one may also carry habits from the
    // previous analysis. Without the move, returning through the optional would copy it.
    return std::move(*analysis);
}

std::optional<Json> PersonalizationService::submitRecordings(const Bytes& wav,
                                                             const std::string& language,
                                                             std::stop_token stop) const {
    const std::string query =
        "language=" + percentEncodeUnreserved(uploadLanguage(language)) + "&mode=recording";
    const Json answer = parseJSONObject(
        api_->postData(kProfilePath, query, wav, "audio/wav", {}, uploadTimeout, std::move(stop)));
    // The answer must name the recording mode itself; a missing or different mode counts as no
    // result.
    if (tolerantField<std::string>(answer, "mode") != "recording") return std::nullopt;
    const Json* profile = findMember(answer, "profile");
    if (profile == nullptr || !profile->is_object()) return std::nullopt;
    return *profile;
}

std::optional<double> PersonalizationService::speakers(const Bytes& audio, const Bytes& reference,
                                                       const std::vector<std::string>& languages,
                                                       std::stop_token stop) const {
    // JSON strings cannot carry arbitrary bytes, so both audio buffers travel as Base64 text.
    Json body = Json::object();
    body["audio"] = base64Encode(audio);
    body["reference"] = base64Encode(reference);
    body["languages"] = languages;
    const Json answer = api_->postJSONObject(kSpeakersPath, body, uploadTimeout, std::move(stop));
    const Json* share = findMember(answer, "selfShare");
    if (share == nullptr || !share->is_number()) return std::nullopt;
    const double value = share->get<double>();
    // Written as a negated range so that NaN fails too. The ends 0.0 and 1.0 are accepted; 1.2 is
    // refused, not clamped.
    if (!(value >= 0.0 && value <= 1.0)) return std::nullopt;
    return value;
}

}  // namespace dovra
