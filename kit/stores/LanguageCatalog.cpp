/*
 * Turns one constant text of locale codes into a shared list, and answers every lookup from that
 * list. Naming goes through ICU: a namer is built for the viewer's locale, and each code becomes a
 * "name · code" text. Search matches against that same text, so what a user reads in the picker is
 * also what a query finds. A code ICU cannot name falls back to the bare code instead of failing.
 */
#include "stores/LanguageCatalog.hpp"

#include "foundation/Text.hpp"

#include <unicode/locdspnm.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace dovra::LanguageCatalog {

namespace {

// Picker order; one text so the list reads as the picker shows it.
constexpr std::string_view kSupportedCodes =
    "ja-JP en-US en-GB ko-KR zh-CN zh-TW es-ES es-MX fr-FR de-DE pt-BR pt-PT it-IT hi-IN "
    "ar-SA ru-RU vi-VN th-TH id-ID fil-PH nl-NL tr-TR pl-PL uk-UA sv-SE da-DK fi-FI nb-NO "
    "cs-CZ sk-SK ro-RO hu-HU el-GR he-IL ms-MY bn-BD ta-IN te-IN mr-IN gu-IN kn-IN ml-IN "
    "ur-PK fa-IR ca-ES eu-ES gl-ES bg-BG hr-HR sr-RS sl-SI lt-LT lv-LV et-EE sw-KE af-ZA "
    "am-ET ne-NP si-LK km-KH lo-LA my-MM is-IS ka-GE hy-AM az-AZ kk-KZ uz-UZ mn-MN zu-ZA "
    "mk-MK bs-BA be-BY cy-GB mi-NZ so-SO ga-IE yue-HK tl-PH no-NO";

// Cuts at each single blank. Two blanks in a row would yield an empty code, so the joined literals
// of the constant each end in exactly one blank, except the last.
std::vector<std::string> splitAtBlanks(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        const auto blank = text.find(' ');
        // For the last code `blank` is npos and substr takes all that remains, so it is stored
        // before the loop breaks.
        parts.emplace_back(text.substr(0, blank));
        if (blank == std::string_view::npos) {
            break;
        }
        text.remove_prefix(blank + 1);
    }
    return parts;
}

icu::Locale displayLocale(std::string_view locale) {
    if (locale.empty()) {
        return icu::Locale::getDefault();
    }
    // Takes both "de_DE" and "de-DE".
    const std::string id(locale);
    // ICU wants a zero-terminated string, which a string_view does not promise; hence the copy.
    return icu::Locale::createCanonical(id.c_str());
}

// Names only from the locale data: a code the data cannot name gets no made-up name.
std::unique_ptr<icu::LocaleDisplayNames> namerFor(std::string_view locale) {
    // NO_SUBSTITUTE makes ICU return a bogus string for missing data instead of echoing the code;
    // nameWith relies on that to detect it. The count passed below must match this array.
    UDisplayContext contexts[] = {UDISPCTX_STANDARD_NAMES, UDISPCTX_NO_SUBSTITUTE};
    return std::unique_ptr<icu::LocaleDisplayNames>(
        icu::LocaleDisplayNames::createInstance(displayLocale(locale), contexts, 2));
}

std::string nameWith(const icu::LocaleDisplayNames* namer, std::string_view code) {
    std::string fallback(code);
    if (namer == nullptr) {
        return fallback;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(fallback, status);
    // A malformed tag or one without a language, such as "und", is given back unchanged.
    if (U_FAILURE(status) || locale.isBogus() || std::string_view(locale.getLanguage()).empty()) {
        return fallback;
    }
    icu::UnicodeString name;
    namer->localeDisplayName(locale, name);
    if (name.isBogus() || name.isEmpty()) {
        return fallback;
    }
    std::string result;
    name.toUTF8String(result);
    return result + " \u00B7 " + fallback;
}

}  // namespace

const std::vector<std::string>& supported() {
    // Callers hold references into this list, so it must stay unchanged after it is built.
    static const std::vector<std::string> codes = splitAtBlanks(kSupportedCodes);
    return codes;
}

bool isSupported(std::string_view code) {
    const auto& codes = supported();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string displayName(std::string_view code, std::string_view locale) {
    const auto namer = namerFor(locale);
    return nameWith(namer.get(), code);
}

std::vector<std::string> search(std::string_view query, std::string_view locale) {
    const std::string trimmed = trimWhitespacesAndNewlines(query);
    if (trimmed.empty()) {
        return supported();
    }
    // One namer serves the whole loop; displayName would build a new one for each code.
    const auto namer = namerFor(locale);
    std::vector<std::string> found;
    for (const auto& code : supported()) {
        // The code is part of the searched text, so "jp" finds "ja-JP" even where the name has no
        // such letters.
        if (containsCaseInsensitive(nameWith(namer.get(), code), trimmed, locale)) {
            found.push_back(code);
        }
    }
    return found;
}

std::vector<std::string> normalize(const std::vector<std::string>& codes) {
    std::vector<std::string> taken;
    for (const auto& code : codes) {
        // With the limit of 3, {"ja-JP", "xx", "ja-JP", "en-US", "en-GB", "ko-KR"} gives ja-JP,
        // en-US, en-GB; unknown and repeated codes use up no place.
        if (taken.size() >= maxLanguages) {
            break;
        }
        if (isSupported(code) && std::find(taken.begin(), taken.end(), code) == taken.end()) {
            taken.push_back(code);
        }
    }
    return taken;
}

}  // namespace dovra::LanguageCatalog
