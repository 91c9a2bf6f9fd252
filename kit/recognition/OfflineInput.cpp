/*
 * Decides whether a dictation goes to the cloud, runs on the device or is blocked, and words the
 * block for the user. The decision depends only on its arguments and the language catalogue; the
 * wording depends on the text language and ICU's locale data.
 */
#include "recognition/OfflineInput.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "foundation/Localization.hpp"
#include "stores/LanguageCatalog.hpp"

namespace dovra::OfflineInput {

bool isSupported(const std::string& language) { return LanguageCatalog::isSupported(language); }

OfflineRoute route(bool enabled, bool instruction, bool online, bool supported,
                   const std::optional<std::string>& language, bool ready, bool permitted) {
    if (!enabled || instruction || online) return OfflineRoute::cloud();
    if (!supported) return OfflineRoute::blocked(OfflineBlockReason::unsupported);
    // Checked before readiness, so the offline route and the model and permission blocks are
    // reached only with a catalogue language.
    if (!language || !LanguageCatalog::isSupported(*language)) {
        return OfflineRoute::blocked(OfflineBlockReason::language);
    }
    if (ready && permitted) return OfflineRoute::offline(*language);
    // When the model is not ready and permission is missing too, the model is the reason given.
    return OfflineRoute::blocked(ready ? OfflineBlockReason::permission
                                       : OfflineBlockReason::model);
}

std::string languageName(const std::string& code) {
    if (code.empty()) return code;
    const std::vector<std::string>& texts = l10n::preferredLanguages();
    const std::string display = texts.empty() ? std::string("en") : texts.front();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(code, status);
    if (U_FAILURE(status) || locale.isBogus()) return code;
    status = U_ZERO_ERROR;
    icu::Locale in = icu::Locale::forLanguageTag(display, status);
    // An unusable display language falls back to English, whereas an unusable `code` is returned
    // as it came.
    if (U_FAILURE(status)) in = icu::Locale::getEnglish();
    // ICU answers the bare code as the language's name when it has none.
    icu::UnicodeString languageOnly;
    locale.getDisplayLanguage(in, languageOnly);
    std::string languageText;
    languageOnly.toUTF8String(languageText);
    // Only the language part is compared: an unknown language with a region could get a full name
    // such as "xx (United States)", which differs from the bare code and would pass for a real
    // name.
    if (languageText.empty() || languageText == locale.getLanguage()) return code;
    icu::UnicodeString name;
    locale.getDisplayName(in, name);
    std::string out;
    name.toUTF8String(out);
    return out;
}

std::string blockMessage(OfflineBlockReason reason, const std::optional<std::string>& language) {
    switch (reason) {
        case OfflineBlockReason::unsupported:
            return l10n::text("offline.err.unsupported", l10n::kKitTable);
        case OfflineBlockReason::language:
            return l10n::text("offline.err.language", l10n::kKitTable);
        case OfflineBlockReason::model:
            return l10n::textFormat("offline.err.model", l10n::kKitTable,
                                    {language ? languageName(*language) : std::string()});
        case OfflineBlockReason::permission:
            return l10n::text("offline.err.permission", l10n::kKitTable);
    }
    // Reached only by a value outside the enumeration; the listed reasons all return above.
    return {};
}

}  // namespace dovra::OfflineInput
