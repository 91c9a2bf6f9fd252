/*
 * Splits a selected text into parts, sends those that need it to the service one after another,
 * and joins the results. translate() and polish() supply the body, send and parse steps, while
 * answerChunks() runs the loop, looks up earlier answers and stores new ones. The parse step is
 * also the check: it throws on an unusable answer, which ends the call before that answer is
 * stored. Ids and answers are both keyed by the serialised request body.
 */
#include "selection/SelectionCall.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "platform/APIError.hpp"
#include "service/DovraAPI.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"

#include <nlohmann/json.hpp>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

namespace dovra {
namespace {

constexpr const char* kPolishPath = "v1/polish";
// "^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$" can match nothing longer.
constexpr std::size_t kLongestTag = 3 + 2 * 9;

// Compiled once; a pattern of ours that does not compile is a fault of the program itself.
const icu::RegexPattern& languageTagPattern() {
    // The language runs this initialiser once even when several threads arrive together; the
    // pattern is only read afterwards and can be shared.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError where{};
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString(u"^[A-Za-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$"), 0, where, status));
        if (U_FAILURE(status)) {
            log::error("selection call: the language tag pattern does not compile: {}",
                       u_errorName(status));
            std::abort();
        }
        return compiled;
    }();
    return *pattern;
}

// Whether the pattern matches the whole text.
bool isLanguageTag(const std::string& text) {
    // The limit is 21: three letters, then two groups of a hyphen and eight characters. Counting
    // bytes is enough because the pattern accepts ASCII only, and longer input is refused before
    // any conversion.
    if (text.size() > kLongestTag) return false;
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    // The matcher holds the state of one match, so each call makes its own. It refers to `input`
    // without copying it, so `input` has to outlive it.
    std::unique_ptr<icu::RegexMatcher> matcher(languageTagPattern().matcher(input, status));
    if (U_FAILURE(status)) return false;
    // matches() must cover the entire input, whereas find() would let "$" accept a line break at
    // the end.
    const bool whole = matcher->matches(status);
    return U_SUCCESS(status) && whole;
}

// A missing member and one of another type are treated alike: {"text": 5} gives `otherwise`, not
// an exception.
std::string stringOr(const Json& answer, std::string_view key, std::string otherwise) {
    const Json* member = findMember(answer, key);
    return member != nullptr && member->is_string() ? member->get<std::string>()
                                                    : std::move(otherwise);
}

// The answer's "text" when it is a string that is not blank once trimmed.
std::string usableText(const Json& answer) {
    std::string text = stringOr(answer, "text", std::string());
    if (trimWhitespacesAndNewlines(text).empty()) throw APIError(422, "no_clear_content");
    return text;
}

std::string joinedText(const std::vector<TextPart>& parts,
                       const std::vector<std::string>& answers) {
    std::string joined = trimWhitespacesAndNewlines(TextParts::join(parts, answers));
    // Can happen though no chunk failed: parts that need no request are copied from the source
    // unchecked, and they may be nothing but white space.
    if (joined.empty()) throw APIError(422, "no_clear_content");
    return joined;
}

}  // namespace

namespace ReadingRequest {

Json body(const std::string& content, const std::string& target, const std::string& fallback) {
    Json request = Json::object();
    request["text"] = content;
    request["inputMode"] = "reading";
    request["translationTarget"] = target;
    // With "en" as both target and fallback the body equals the one without a fallback, so both
    // calls share the same id and stored answer.
    if (!fallback.empty() && fallback != target) request["readingFallbackTarget"] = fallback;
    return request;
}

ReadingResult parse(const Json& answer, const std::string& target, const std::string& fallback) {
    std::string answered = stringOr(answer, "translationTarget", std::string());
    // For target "ja" and fallback "en", an answer in "en" passes and one in "ko" throws. The
    // empty() test matters because a missing member reads as "", which would otherwise equal an
    // empty fallback.
    if (answered != target && (fallback.empty() || answered != fallback)) {
        throw APIError(503, "translation_unavailable");
    }
    std::string text = trimWhitespacesAndNewlines(usableText(answer));
    std::string source = stringOr(answer, "sourceLanguage", std::string());
    // A bad source tag does not cost the user the translation: "English" has too many letters and
    // becomes "und", while "zh-Hans-CN" is kept.
    if (!isLanguageTag(source)) source = "und";
    return ReadingResult{std::move(text), std::move(source), std::move(answered)};
}

HTTPRequest urlRequest(const std::string& token, const std::string& url, const Json& body,
                       const std::string& requestID) {
    HTTPRequest request = DovraAPI::jsonRequest(url, body, timeout, token);
    request.setHeader("X-Dovra-Polish-Request", requestID);
    return request;
}

}  // namespace ReadingRequest

namespace SelectionMessages {

std::string emailNotVerified() { return l10n::text("auth.email_not_verified", l10n::kKitTable); }

}  // namespace SelectionMessages

SelectionCall::SelectionCall(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
    if (!clock_) throw std::invalid_argument("SelectionCall needs a clock");
}

SelectionCall::~SelectionCall() = default;

std::string SelectionCall::requestID(const std::string& key) {
    std::lock_guard guard(lock_);
    // Lookup and insertion are one step under the lock, so two overlapping attempts with the same
    // key get the same id.
    auto [slot, added] = ids_.try_emplace(key);
    if (added) slot->second = DovraAPI::newRequestID(clock_->date());
    return slot->second;
}

std::string SelectionCall::answerKey(const Json& body) {
    return DovraAPI::jsonBody(body).value_or(std::string());
}

std::optional<Json> SelectionCall::storedAnswer(const std::string& key) {
    std::lock_guard guard(lock_);
    auto found = answers_.find(key);
    if (found == answers_.end()) return std::nullopt;
    // Hands out a copy, so the caller can parse it without the lock while another attempt replaces
    // the entry.
    return found->second;
}

void SelectionCall::storeAnswer(const std::string& key, Json answer) {
    std::lock_guard guard(lock_);
    answers_.insert_or_assign(key, std::move(answer));
}

// Gives exactly one result per part, in the parts' order, which the join relies on. If the second
// of three chunks throws, the first answer stays stored, and a retry sends only the second and
// third.
template <class Body, class Send, class Parse>
std::vector<std::string> SelectionCall::answerChunks(const std::vector<TextPart>& parts, Body body,
                                                     Send send, Parse parse,
                                                     const std::stop_token& stop) {
    std::vector<std::string> results;
    results.reserve(parts.size());
    for (const TextPart& part : parts) {
        checkCancelled(stop);
        if (!part.request) {
            results.push_back(part.content);
            continue;
        }
        const Json requestBody = body(part.content);
        // The key covers the whole body, so a translation of the same text into another target is
        // a separate request, while two equal chunks within one text are sent once.
        const std::string key = answerKey(requestBody);
        if (std::optional<Json> stored = storedAnswer(key)) {
            // The whole answer is stored and parsed again, because translate() also takes the
            // source language and target from it, so a retry reports them too.
            results.push_back(parse(*stored));
            continue;
        }
        // Taken before sending, so the id is already kept if the request fails and the retry goes
        // out under it.
        const std::string id = requestID(key);
        Json answer = send(part.content, requestBody, id, stop);
        // Kept only once it has passed its check, so a bad answer is asked for again.
        results.push_back(parse(answer));
        storeAnswer(key, std::move(answer));
    }
    return results;
}

ReadingResult SelectionCall::translate(const std::shared_ptr<const DovraAPI>& api,
                                       const std::string& text, const std::string& target,
                                       const std::string& fallback, std::stop_token stop) {
    if (!api) throw std::invalid_argument("a translation needs an API client");
    if (!ReadingTarget::isValid(target)) throw APIError(400, "invalid_translation_target");
    const std::vector<TextPart> parts = TextParts::split(text, TextParts::limit);
    const std::string url = api->url(kPolishPath);

    // Filled by the first call of `parse`, whether the answer is new or stored. Parts copied
    // without a request do not reach `parse`, so it can stay empty.
    std::optional<ReadingResult> first;
    auto body = [&](const std::string& content) {
        return ReadingRequest::body(content, target, fallback);
    };
    auto send = [&](const std::string&, const Json& requestBody, const std::string& id,
                    const std::stop_token& sendStop) {
        // The request is built from whatever token the builder is given; the body and id are
        // captured, so they are the same however often it is called.
        const DovraAPI::RequestBuilder build = [&](const std::string& token) {
            return ReadingRequest::urlRequest(token, url, requestBody, id);
        };
        return api->sendAuthorized(nullptr, build, sendStop);
    };
    auto parse = [&](const Json& answer) {
        ReadingResult chunk = ReadingRequest::parse(answer, target, fallback);
        if (!first) first = chunk;
        return std::move(chunk.text);
    };
    const std::vector<std::string> answers = answerChunks(parts, body, send, parse, stop);
    std::string joined = joinedText(parts, answers);
    if (!first) return ReadingResult{std::move(joined), "und", target};
    return ReadingResult{std::move(joined), std::move(first->sourceLanguage),
                         std::move(first->target)};
}

std::string SelectionCall::polish(const std::shared_ptr<const DovraAPI>& api,
                                  const std::string& text, const VoiceOptions& options,
                                  std::stop_token stop) {
    if (!api) throw std::invalid_argument("a polish needs an API client");
    const std::vector<TextPart> parts = TextParts::split(text, TextParts::limit);
    const DovraVoiceCalls calls(api);
    auto body = [&](const std::string& content) {
        // Serves only as the key here: `send` ignores the finished body and passes the same
        // arguments to polishRequest(). Change the arguments in both places together, or the key
        // no longer stands for what is sent.
        return DovraVoiceCalls::polishBody(content, options, false, std::string());
    };
    auto send = [&](const std::string& content, const Json&, const std::string& id,
                    const std::stop_token& sendStop) {
        return calls.polishRequest(content, options, false, std::string(), id, sendStop);
    };
    auto parse = [&](const Json& answer) { return parsePolish(answer, options); };
    return joinedText(parts, answerChunks(parts, body, send, parse, stop));
}

std::string SelectionCall::parsePolish(const Json& answer, const VoiceOptions& options) {
    // Without a requested target, the answer's target is not looked at. With one there is no
    // fallback, unlike in ReadingRequest::parse: asked for "ja", an answer naming "en" throws.
    if (!options.translationTarget.empty()) {
        const Json* target = findMember(answer, "translationTarget");
        if (target == nullptr || !target->is_string() ||
            target->get<std::string>() != options.translationTarget) {
            throw APIError(503, "translation_unavailable");
        }
    }
    return usableText(answer);
}

}  // namespace dovra
