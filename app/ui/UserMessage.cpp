/*
 * Turns a caught exception into the key of a message the user can read, and that key into
 * localized text. The exception is rethrown and sorted by type: some types build their key from a
 * kind or carry one themselves, and service errors are matched first by code and then by HTTP
 * status. Whatever matches nothing gets the generic key.
 */
#include "ui/UserMessage.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Localization.hpp"
#include "personalization/PersonalizationError.hpp"
#include "platform/APIError.hpp"
#include "stores/AppStyleError.hpp"
#include "stores/CustomTextError.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace dovra {
namespace {

// Both views point at string literals in the constant table below, so they stay valid for the
// whole run.
struct CodeKey {
    std::string_view code;
    std::string_view key;
};

// Two codes of our own with status 0 come before the status rule, which would call them a
// network failure: the recorder that gave no audio and a sync batch the service put off.
constexpr std::array<CodeKey, 18> kCodeKeys{{
    {"character_limit", "err.quota"},
    {"usage_limit", "err.quota"},
    {"meeting_time_limit", "err.meeting_time"},
    {"voice_request_expired", "err.expired"},
    {"audio_not_saved", "err.audio_gone"},
    {"no_speech", "err.no_speech"},
    {"no_clear_content", "err.no_speech"},
    {"audio_too_large", "err.too_large"},
    {"too_large", "err.too_large"},
    {"unsupported_audio", "err.unsupported_audio"},
    {"account_changed", "err.account_changed"},
    {"sync_unavailable", "err.unavailable"},
    {"meetings_unavailable", "err.unavailable"},
    {"audio_unavailable", "err.unavailable"},
    {"profile_unavailable", "err.unavailable"},
    {"rate_limited", "err.busy"},
    {"sync_busy", "err.busy"},
    {"recorder", "err.recorder"},
}};

// The code is tried before the status: "usage_limit" with status 403 gives "err.quota", while an
// unlisted code with 403 gives "err.login" and one with 500 gives "err.generic".
std::string keyForAPIError(const APIError& error) {
    for (const CodeKey& entry : kCodeKeys) {
        if (error.code == entry.code) return std::string(entry.key);
    }
    if (error.status == 0) return "err.network";
    if (error.status == 401 || error.status == 403) return "err.login";
    return "err.generic";
}

}  // namespace

std::string userMessageKey(std::exception_ptr error) {
    // Rethrowing a null pointer is undefined behaviour, so null is answered before the try block.
    if (!error) return "err.generic";
    try {
        std::rethrow_exception(std::move(error));
    } catch (const CustomTextError& custom) {
        // The kind's name is the key's suffix, so renaming a kind also changes which table entry
        // is looked up.
        return "err.custom." + std::string(toString(custom.kind()));
    } catch (const AppStyleError& style) {
        return "err.appstyle." + std::string(toString(style.kind()));
    } catch (const PersonalizationError& personal) {
        return personal.messageKey();
    } catch (const APIError& api) {
        return keyForAPIError(api);
    } catch (const CancellationError&) {
        return "err.cancelled";
    } catch (...) {
        return "err.generic";
    }
}

std::string userMessage(std::exception_ptr error) {
    return l10n::text(userMessageKey(std::move(error)), l10n::kAppTable);
}

}  // namespace dovra
