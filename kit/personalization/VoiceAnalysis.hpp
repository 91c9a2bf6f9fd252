#pragma once

#include "foundation/Json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

namespace VoiceEvidence {

// One swap: the service heard `spoken` where the user writes `written`, both in label form.
struct Pair {
    std::string spoken;
    std::string written;

    bool operator==(const Pair&) const = default;
    auto operator<=>(const Pair&) const = default;
};

}  // namespace VoiceEvidence

// The service's description of the user's voice and habits.
struct VoiceAnalysis {
    struct Swap {
        std::string spoken;
        std::string written;

        bool operator==(const Swap&) const = default;
    };

    std::string accent;
    std::string region;
    std::vector<Swap> swaps;
    std::vector<std::string> words;
    std::vector<std::string> traits;
    std::string summary;
    std::optional<std::vector<std::vector<std::string>>> habits;

    bool operator==(const VoiceAnalysis&) const = default;

    // Admits any object: a key of the wrong type counts as absent. Never fails.
    static VoiceAnalysis build(const Json& object);
    // The cleaned object exchanged through sync.
    Json jsonObject() const;
    // The "@voice" prompt line, or "" when there is nothing to say.
    std::string promptLine() const;
    // This analysis with learned pairs appended as swaps (up to 8 in all).
    VoiceAnalysis merging(const std::vector<VoiceEvidence::Pair>& pairs) const;

    // The stored form: every key but "habits" required, strictly typed.
    Json coded() const;
    // Throws JsonError when the stored form does not decode.
    static VoiceAnalysis decode(const Json& json);
};

// A pulled value: only an object whose keys are all known fields.
std::optional<VoiceAnalysis> parseVoiceAnalysis(const Json& value);
// A service answer: its "profile" object, any keys.
std::optional<VoiceAnalysis> parseProfileAnswer(const Json& answer);

// The country, area and accent strength the user chose.
struct SpeakerRegion {
    std::string country;
    std::string area;
    std::string accent;

    bool operator==(const SpeakerRegion&) const = default;

    // Nothing unless `country` is two capital letters A to Z; the area is cleaned and the
    // accent kept only when it is "strong" or "none".
    static std::optional<SpeakerRegion> make(std::string_view country, std::string_view area,
                                             const std::optional<std::string>& accent);
    static std::string cleanArea(std::string_view area);

    Json jsonObject() const;
    // "@speaker", country, area, and the accent when there is one, tab-separated.
    std::string promptLine() const;

    Json coded() const;
    // Throws JsonError when the stored form does not decode.
    static SpeakerRegion decode(const Json& json);
};

std::optional<SpeakerRegion> parseSpeakerRegion(const Json& value);

// The label form of a spoken or written text: "" for a value that is not a string.
std::string normalizedLabel(const Json& value);
std::string normalizedLabel(std::string_view text);
inline std::string normalizedLabel(const std::string& text) {
    return normalizedLabel(std::string_view(text));
}
inline std::string normalizedLabel(const char* text) {
    return normalizedLabel(std::string_view(text));
}

// The longest prefix of whole characters within `limit` UTF-16 units.
std::string utf16Prefix(std::string_view text, std::size_t limit);

}  // namespace dovra
