/*
 * Turns a service error into what the user is told and can do next, and separately tells whether
 * the error counts as final. Both are chains of checks where the first match wins, so specific
 * codes stand before the status ranges that would otherwise swallow them. The APIError overloads
 * only unpack the error into the same checks.
 */
#include "dictation/VoiceFailure.hpp"

#include "foundation/Localization.hpp"
#include "platform/APIError.hpp"

#include <utility>

namespace dovra {

namespace {

constexpr std::string_view kPending = "voice_request_pending";

// The message is looked up here, once, so the failure keeps the text it was made with.
VoiceFailure failure(NextAction next, std::string_view key, std::string_view code) {
    return VoiceFailure(next, l10n::text(key, l10n::kKitTable), std::string(code));
}

}  // namespace

VoiceFailure::VoiceFailure(NextAction next, std::string message, std::string code)
    : next(next), message(std::move(message)), code(std::move(code)) {}

VoiceFailure VoiceFailure::from(std::int64_t status, std::string_view code,
                                const std::optional<std::string>& state) {
    // Must precede the plain pending check, which would answer wait. An absent state compares
    // unequal and so counts as plain pending.
    if (code == kPending && state == "uncertain") {
        return failure(NextAction::restart, "failure.uncertain", code);
    }
    if (code == kPending) return failure(NextAction::wait, "failure.pending", code);
    if (code == "voice_request_expired") {
        return failure(NextAction::restart, "failure.expired", code);
    }
    if (code == "no_speech" || code == "no_clear_content") {
        return failure(NextAction::newRecording, "failure.no_speech", code);
    }
    if (code == "invalid_context" || code == "dictionary_too_large") {
        return failure(NextAction::dictionary, "failure.dictionary", code);
    }
    if (code == "audio_too_large")
        return failure(NextAction::newRecording, "failure.too_long", code);
    if (status == 401 || status == 403) return failure(NextAction::login, "failure.login", code);
    if (status == 402) return failure(NextAction::quota, "failure.quota", code);
    // Stands before the 429 check, so a limit sent with that status leads to the quota and not to
    // a retry.
    if (code == "character_limit" || code == "usage_limit") {
        return failure(NextAction::quota, "failure.quota", code);
    }
    // Taken out ahead of the 4xx range below, which asks for a new recording.
    if (status == 429 || status == 408) return failure(NextAction::retry, "failure.busy", code);
    if (status >= 400 && status <= 499) {
        return failure(NextAction::newRecording, "failure.rejected", code);
    }
    if (status == 0) return failure(NextAction::retry, "failure.network", code);
    // Whatever is left, 5xx included, is treated as a server failure worth retrying.
    return failure(NextAction::retry, "failure.server", code);
}

VoiceFailure VoiceFailure::from(const APIError& error) {
    return from(error.status, error.code, error.state);
}

bool VoiceFailure::isFinal(std::int64_t status, std::string_view code) {
    if (status == 401 || status == 402 || status == 403) return false;
    // Status 0 has to be caught here, since the check for statuses below 500 would call it final.
    if (status == 0 || code == "character_limit" || code == "usage_limit" ||
        code == "login_required" || code == "account_disabled") {
        return false;
    }
    if (code == kPending) return false;
    if (status < 500) return true;
    // From 500 up the code decides: request_failed is not final, while a 500 with no_speech is.
    return code != "request_failed";
}

bool VoiceFailure::isFinal(const APIError& error) { return isFinal(error.status, error.code); }

bool VoiceFailure::operator==(const VoiceFailure& other) const {
    return next == other.next && message == other.message && code == other.code;
}

// Gives the code, not the localized message; the pointer is valid as long as this object lives and
// its code is unchanged.
const char* VoiceFailure::what() const noexcept { return code.c_str(); }

}  // namespace dovra
