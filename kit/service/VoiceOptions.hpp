#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Json.hpp"
#include "service/Multipart.hpp"

namespace dovra {

// The options that travel with one voice or text request, built afresh for each request.
struct VoiceOptions {
    std::int64_t strength = 0;           // polishing strength, 1...5 once the builders clamp it
    std::string style;                   // writing style name; "standard" is the plain style
    std::string translationTarget;       // language to translate into; empty for none
    std::vector<std::string> languages;  // spoken languages, in the user's order
    std::string dictionary;              // the dictionary's prompt text; may be empty
    // The selected writing template's text; empty for none. ("template" is a C++ keyword;
    // its JSON key is "template".)
    std::string template_;

    bool operator==(const VoiceOptions&) const = default;

    // All six keys, every time; empty strings as "".
    Json toJson() const;
    // Requires "strength", "style", "translationTarget", "languages" and "dictionary" with
    // their types; "template" may be missing (older records) and then reads as "". Throws
    // JsonError.
    static VoiceOptions fromJson(const Json& json);

    // "strength=…", "style=…", "translationTarget=…" in this order, values percent-encoded
    // with the unreserved set; the target item is there also when it is empty.
    std::vector<std::string> queryItems() const;
    // "writingTemplate" (only with a template), "languages" (compact JSON), "dictionary"
    // (always). Strength, style and target travel in the query, never here.
    std::vector<MultipartField> formFields() const;
};

// The language list as compact JSON text, "[]" when it cannot be written.
std::string compactLanguagesJSON(const std::vector<std::string>& languages);

}  // namespace dovra
