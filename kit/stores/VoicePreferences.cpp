/*
 * Turns voice preferences into JSON and back, and into the options of one request. Decoding fills
 * missing keys with defaults but keeps odd values as stored; clamping and language normalisation
 * wait until the request options are built. The fallback language comes from the environment's
 * locale variables, passed through the recognizer's locale choice. Choosing a translation target
 * also updates the recent list through TranslationChoices.
 */
#include "stores/VoicePreferences.hpp"

#include "service/DovraConfig.hpp"
#include "stores/LanguageCatalog.hpp"
#include "stores/TranslationChoices.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace dovra {

namespace {

// "de_AT.UTF-8@euro" → "de-AT"; empty for "C", "POSIX" and names without a language.
std::string languageTag(std::string_view name) {
    // The encoding and modifier are cut off before the comparison, so "C.UTF-8" also counts as "C"
    // and yields no tag.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") {
        return {};
    }
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

// A missing key or null gives no value, while an empty array gives an empty list. fromJson relies
// on the difference: only the first brings in the fallback languages.
std::optional<std::vector<std::string>> optionalStringList(const Json& object,
                                                           std::string_view key) {
    const Json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) {
        return std::nullopt;
    }
    if (!member->is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, std::string(key), "expected an array");
    }
    std::vector<std::string> list;
    list.reserve(member->size());
    for (const auto& element : *member) {
        list.push_back(valueTo<std::string>(element, key));
    }
    return list;
}

}  // namespace

std::vector<std::string> systemPreferredLanguages() {
    std::vector<std::string> languages;
    const auto add = [&languages](std::string_view name) {
        std::string tag = languageTag(name);
        if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end()) {
            languages.push_back(std::move(tag));
        }
    };
    // LANGUAGE="de::en_US" adds de and en-US; the empty element between the colons yields no tag.
    // With LANG=de_DE.UTF-8 and the other two variables unset, de-DE then follows as a third
    // entry.
    if (const char* list = std::getenv("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            add(rest.substr(0, colon));
            // The last element has no colon. Without this break, npos + 1 would wrap to 0, nothing
            // would be removed and the loop would not end.
            if (colon == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            add(value);
            // The first variable that is not empty decides, even when it names no language:
            // LC_ALL=C hides a LANG of de_DE.
            break;
        }
    }
    return languages;
}

const std::vector<std::string>& VoicePreferences::styles() {
    static const std::vector<std::string> names = {"standard", "business", "academic",
                                                   "casual",   "children", "minutes"};
    return names;
}

std::vector<std::string> VoicePreferences::fallbackLanguages() {
    return {DovraConfig::recognizerLocale(systemPreferredLanguages())};
}

Json VoicePreferences::toJson() const {
    Json json = Json::object();
    json["strength"] = strength;
    json["style"] = style;
    json["languages"] = languages;
    json["translationTarget"] = translationTarget;
    json["realtimeInput"] = realtimeInput;
    json["recentTranslations"] = recentTranslations;
    putOptional(json, "autoDetectLanguage", autoDetectLanguage);
    return json;
}

VoicePreferences VoicePreferences::fromJson(const Json& json) {
    if (!json.is_object()) {
        throw JsonError(JsonError::Kind::notAnObject, "", "voice preferences must be an object");
    }
    // The fallback languages are worked out only when the key is missing.
    std::optional<std::vector<std::string>> languages = optionalStringList(json, "languages");
    // The values are given by position, so their order must follow the member declarations. The
    // defaults repeat the member initialisers in the header and must change together with them.
    return VoicePreferences{
        optionalField<std::int64_t>(json, "strength").value_or(3),
        optionalField<std::string>(json, "style").value_or("standard"),
        languages ? std::move(*languages) : fallbackLanguages(),
        optionalField<std::string>(json, "translationTarget").value_or(""),
        optionalField<bool>(json, "realtimeInput").value_or(false),
        optionalStringList(json, "recentTranslations").value_or(std::vector<std::string>{}),
        optionalField<bool>(json, "autoDetectLanguage"),
    };
}

VoiceOptions VoicePreferences::voiceOptions(std::string dictionary, std::string templateText,
                                            std::optional<std::string> styleOverride) const {
    // The stored list may hold only codes that normalisation drops. The fallback then goes through
    // the same normalisation, so both sources reach the request in one form.
    std::vector<std::string> requestLanguages = LanguageCatalog::normalize(languages);
    if (requestLanguages.empty()) {
        requestLanguages = LanguageCatalog::normalize(fallbackLanguages());
    }
    return VoiceOptions{
        .strength = std::clamp<std::int64_t>(strength, 1, 5),
        .style = styleOverride ? std::move(*styleOverride) : style,
        .translationTarget = translationTarget,
        .languages = std::move(requestLanguages),
        .dictionary = std::move(dictionary),
        .template_ = std::move(templateText),
    };
}

void VoicePreferences::setTranslationTarget(const std::string& code) {
    translationTarget = code;
    // recents() builds a new list before the old one is replaced, so `code` may refer to an
    // element of recentTranslations.
    recentTranslations = TranslationChoices::recents(code, recentTranslations);
}

}  // namespace dovra
