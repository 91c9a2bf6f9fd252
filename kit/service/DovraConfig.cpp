/*
 * Turns constants of the build into run-time values and picks a recognizer locale from a language
 * list. The endpoint getters share one check, made at the first read of each, so a malformed
 * constant ends the process when that endpoint is first asked for. The locale choice depends on
 * its argument alone, and anything it does not recognise becomes "en-US".
 */
#include "service/DovraConfig.hpp"

#include "service/ServiceURL.hpp"

#include "DovraBuildConstants.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace dovra::DovraConfig {
namespace {

// The configure step refuses malformed endpoints already; this catches a build that skipped it.
std::optional<std::string> endpoint(std::string_view constant, const char* name) {
    // An absent endpoint is a legal build, so it leaves before the check that can abort.
    if (constant.empty()) return std::nullopt;
    if (!isHTTPURL(constant)) {
        std::fprintf(stderr, "dovra: the build constant %s is not an http(s) URL\n", name);
        std::abort();
    }
    return std::string(constant);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr cuts the count to the text's length, so a text shorter than the prefix compares
    // unequal.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

const std::optional<std::string>& apiBase() {
    static const std::optional<std::string> value = endpoint(build::kApiBase, "DOVRA_API_BASE");
    return value;
}

const std::optional<std::string>& identityBase() {
    static const std::optional<std::string> value =
        endpoint(build::kIdentityBase, "DOVRA_IDENTITY_BASE");
    return value;
}

const std::optional<std::string>& secureTokenBase() {
    static const std::optional<std::string> value =
        endpoint(build::kSecureTokenBase, "DOVRA_SECURE_TOKEN_BASE");
    return value;
}

const std::optional<std::string>& googleAuthBase() {
    static const std::optional<std::string> value =
        endpoint(build::kGoogleAuthBase, "DOVRA_GOOGLE_AUTH_BASE");
    return value;
}

const std::optional<std::string>& webBase() {
    static const std::optional<std::string> value = endpoint(build::kWebBase, "DOVRA_WEB_BASE");
    return value;
}

const std::string& contactAddress() {
    static const std::string value(build::kContactAddress);
    return value;
}

std::string appVersion() {
    if (build::kVersion.empty()) return "0.1.0";
    return std::string(build::kVersion);
}

std::string userAgent() { return "DovraVoiceApple/" + appVersion() + " (macOS)"; }

std::string recognizerLocale(const std::vector<std::string>& languages) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kLocales{{
        {"ja", "ja-JP"},
        {"en", "en-US"},
        {"ko", "ko-KR"},
        {"es", "es-ES"},
        {"fr", "fr-FR"},
        {"de", "de-DE"},
        {"it", "it-IT"},
        {"ru", "ru-RU"},
        {"uk", "uk-UA"},
        {"pl", "pl-PL"},
        {"nl", "nl-NL"},
        {"pt", "pt-BR"},
        {"tr", "tr-TR"},
        {"id", "id-ID"},
        {"vi", "vi-VN"},
        {"th", "th-TH"},
        {"hi", "hi-IN"},
        {"ar", "ar-SA"},
    }};
    if (languages.empty()) return "en-US";
    const std::string_view first = languages.front();
    // These must come before the plain "zh" test, which would match them too: "zh-Hant-HK" gives
    // "zh-TW", "zh-Hans" falls through to "zh-CN".
    if (startsWith(first, "zh-Hant") || startsWith(first, "zh-TW") || startsWith(first, "zh-HK"))
        return "zh-TW";
    if (startsWith(first, "zh")) return "zh-CN";

    // The first non-empty piece between hyphens ("--ja" reads as "ja").
    std::string_view piece;
    // With "--ja" the ends found at 0 and 1 give empty pieces, then start 2 and end 4 give "ja".
    // Without a further hyphen, min turns npos into the text's length, and the next start lies
    // past it, which ends the loop.
    for (std::size_t start = 0; start <= first.size();) {
        const auto end = std::min(first.find('-', start), first.size());
        if (end > start) {
            piece = first.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    // The user's region is dropped: "en-GB" gives "en-US". A text of hyphens alone leaves the
    // piece empty, which matches no code.
    for (const auto& [code, locale] : kLocales) {
        if (code == piece) return std::string(locale);
    }
    return "en-US";
}

}  // namespace dovra::DovraConfig
