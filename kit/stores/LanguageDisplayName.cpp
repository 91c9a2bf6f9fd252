/*
 * Asks ICU's C interface for language names and shapes them for display. One function wraps the
 * ICU call and reduces each way it can fail to "no name"; the other picks which identifier to ask
 * about and falls back to the caller's original code. The overload without a locale supplies the
 * first preferred language.
 */
#include "stores/LanguageDisplayName.hpp"

#include "foundation/Localization.hpp"

#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <array>
#include <vector>

namespace dovra {

std::optional<std::string> localeLanguageName(std::string_view identifier, std::string_view locale,
                                              LanguageNamePart part) {
    // The C calls need zero-terminated strings, so both views are copied.
    const std::string id(identifier);
    const std::string in(locale);
    std::array<UChar, 256> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const auto capacity = static_cast<int32_t>(buffer.size());
    const int32_t length =
        part == LanguageNamePart::whole
            ? uloc_getDisplayName(id.c_str(), in.c_str(), buffer.data(), capacity, &status)
            : uloc_getDisplayLanguage(id.c_str(), in.c_str(), buffer.data(), capacity, &status);
    // A name over 256 UTF-16 units is a failure status; one of exactly 256 only sets the
    // not-terminated warning and is refused as well.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING ||
        status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) {
        return std::nullopt;
    }
    std::string text;
    icu::UnicodeString(buffer.data(), length).toUTF8String(text);
    return text;
}

std::string languageDisplayName(std::string_view code, std::string_view locale) {
    const std::string fallback(code);
    // By language alone, both Chinese variants would read the same, so they are asked for by
    // script. The fallback stays the code passed in, "zh-CN" and not "zh-Hans".
    if (code == "zh-CN" || code == "zh-Hans") {
        return localeLanguageName("zh-Hans", locale, LanguageNamePart::whole).value_or(fallback);
    }
    if (code == "zh-TW" || code == "zh-Hant") {
        return localeLanguageName("zh-Hant", locale, LanguageNamePart::whole).value_or(fallback);
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = code;
    while (!rest.empty()) {
        const std::size_t hyphen = rest.find('-');
        const std::string_view piece = rest.substr(0, hyphen);
        // Empty pieces are dropped, so "en--GB" reads as "en-GB", and "-" leaves no piece and
        // comes back as it is.
        if (!piece.empty()) pieces.push_back(piece);
        if (hyphen == std::string_view::npos) break;
        rest.remove_prefix(hyphen + 1);
    }
    if (pieces.empty()) return fallback;
    const std::optional<std::string> name =
        localeLanguageName(pieces.front(), locale, LanguageNamePart::language);
    if (!name) return fallback;
    // "en-GB" becomes "English (UK)" and "en-US" "English (US)" in an English locale; a bare "en"
    // gets no parentheses.
    if (pieces.front() == "en" && pieces.size() > 1) {
        const std::string region = pieces[1] == "GB" ? std::string("UK") : std::string(pieces[1]);
        return *name + " (" + region + ")";
    }
    return *name;
}

std::string languageDisplayName(std::string_view code) {
    const std::vector<std::string>& languages = l10n::preferredLanguages();
    // Both branches yield a temporary string that lives until the call returns, so the view passed
    // on stays valid.
    return languageDisplayName(code, languages.empty() ? std::string("en") : languages.front());
}

}  // namespace dovra
