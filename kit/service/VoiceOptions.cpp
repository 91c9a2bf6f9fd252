/*
 * Converts the options of one request between their struct and three outside forms: a JSON record
 * that can be read back, query items and multipart fields. toJson() and fromJson() must agree on
 * key names and types. A request's values are split between queryItems() and formFields(), and the
 * form part calls compactLanguagesJSON() for the language list. Reading throws on a bad record,
 * while writing the language list falls back to an empty one.
 */
#include "service/VoiceOptions.hpp"

#include "foundation/Log.hpp"

#include <nlohmann/json.hpp>

#include "service/FormEncoding.hpp"

namespace dovra {
namespace {

constexpr const char* kPlainText = "text/plain; charset=UTF-8";

// An absent key and an explicit null are the same error kind and differ only in the detail text;
// an empty array is accepted. Each item is converted under the array's own key, and one item of
// the wrong type fails the whole list.
std::vector<std::string> requireStrings(const Json& object, std::string_view key) {
    const Json* member = findMember(object, key);
    if (member == nullptr || member->is_null()) {
        throw JsonError(JsonError::Kind::missingKey, std::string(key), member ? "null" : "absent");
    }
    if (!member->is_array()) {
        throw JsonError(JsonError::Kind::typeMismatch, std::string(key), "expected an array");
    }
    std::vector<std::string> values;
    values.reserve(member->size());
    for (const Json& item : *member) values.push_back(valueTo<std::string>(item, key));
    return values;
}

}  // namespace

Json VoiceOptions::toJson() const {
    Json json = Json::object();
    json["strength"] = strength;
    json["style"] = style;
    json["translationTarget"] = translationTarget;
    json["languages"] = languages;
    json["dictionary"] = dictionary;
    json["template"] = template_;
    return json;
}

VoiceOptions VoiceOptions::fromJson(const Json& json) {
    VoiceOptions options;
    options.strength = requireField<std::int64_t>(json, "strength");
    options.style = requireField<std::string>(json, "style");
    options.translationTarget = requireField<std::string>(json, "translationTarget");
    options.languages = requireStrings(json, "languages");
    options.dictionary = requireField<std::string>(json, "dictionary");
    // A record without the key reads as an empty template, which formFields() treats as no
    // template at all.
    options.template_ = optionalField<std::string>(json, "template").value_or("");
    return options;
}

// The text values are encoded so that a "&" or "=" inside a style name cannot split or end an
// item. The strength is a plain integer and needs no encoding.
std::vector<std::string> VoiceOptions::queryItems() const {
    return {
        "strength=" + std::to_string(strength),
        "style=" + percentEncodeUnreserved(style),
        "translationTarget=" + percentEncodeUnreserved(translationTarget),
    };
}

std::vector<MultipartField> VoiceOptions::formFields() const {
    std::vector<MultipartField> fields;
    if (!template_.empty()) fields.push_back({"writingTemplate", template_, kPlainText});
    // This part carries no content type of its own, unlike the two free-text parts, which declare
    // UTF-8.
    fields.push_back({"languages", compactLanguagesJSON(languages), std::nullopt});
    fields.push_back({"dictionary", dictionary, kPlainText});
    return fields;
}

// Two languages "de" and "en" give ["de","en"]. An empty list gives "[]" as well, so the receiver
// cannot tell it from one that failed to encode.
std::string compactLanguagesJSON(const std::vector<std::string>& languages) {
    try {
        return dumpSorted(Json(languages));
    } catch (const std::exception&) {
        // Only a code that is not UTF-8 gets here; the service then takes its defaults.
        log::warn("voice options: the language list cannot be encoded: {}", log::currentFailure());
        return "[]";
    }
}

}  // namespace dovra
