#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Json.hpp"
#include "service/VoiceOptions.hpp"

namespace dovra {

// The languages this user prefers, from the environment: LANGUAGE's list, then the first set
// of LC_ALL, LC_MESSAGES and LANG, as BCP 47 tags ("de_AT.UTF-8@euro" gives "de-AT"); "C" and
// "POSIX" name no language. Read afresh on every call.
std::vector<std::string> systemPreferredLanguages();

// One account's choices for turning speech into text.
struct VoicePreferences {
    std::int64_t strength = 3;       // stored as chosen; clamped to 1...5 only in request options
    std::string style = "standard";  // any text is kept, also one not in styles()
    std::vector<std::string> languages = fallbackLanguages();  // may hold unknown codes
    std::string translationTarget;                             // empty: no translation
    bool realtimeInput = false;
    std::vector<std::string> recentTranslations;  // newest first
    std::optional<bool> autoDetectLanguage;       // absent until the user sets it

    bool operator==(const VoicePreferences&) const = default;

    // "standard", "business", "academic", "casual", "children", "minutes".
    static const std::vector<std::string>& styles();

    // One element: the recognizer locale of the system's preferred languages.
    static std::vector<std::string> fallbackLanguages();

    // Every key always, "autoDetectLanguage" only when present.
    Json toJson() const;
    // Tolerant of missing keys and nulls (they take the defaults); a present value of the
    // wrong type, or a document that is not an object, throws JsonError. Unknown keys are
    // ignored; an empty "languages" stays empty.
    static VoicePreferences fromJson(const Json& json);

    // The options of one request: normalised languages (the fallback when none is left),
    // strength clamped to 1...5, the style override when given (an empty one too).
    VoiceOptions voiceOptions(std::string dictionary, std::string templateText,
                              std::optional<std::string> styleOverride) const;

    // Sets the target and puts it first in recentTranslations; an empty code leaves the
    // recent list as it was.
    void setTranslationTarget(const std::string& code);
};

}  // namespace dovra
