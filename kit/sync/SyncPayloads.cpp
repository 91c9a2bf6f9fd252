/*
 * Builds the JSON content of synced items from the values passed in, without reading or changing
 * any shared state. Dictionary terms, history entries and recordings become objects, while a voice
 * preference becomes the bare value.
 */
#include "sync/SyncPayloads.hpp"

#include "foundation/Text.hpp"
#include "meetings/Recording.hpp"
#include "stores/DictionaryTerm.hpp"
#include "stores/HistoryEntry.hpp"
#include "stores/VoicePreferences.hpp"

#include <nlohmann/json.hpp>

namespace dovra::SyncPayloads {
namespace {

// The limit itself still fits: 120,000 units pass and 120,001 do not. A character outside the
// basic plane, such as an emoji, counts as two units.
bool heardTextFits(std::string_view text) { return utf16Length(text) <= maxHeardTextUnits; }

}  // namespace

Json dictionary(const DictionaryTerm& term) {
    return Json{{"term", term.term}, {"aliases", term.aliases}};
}

Json memo(const HistoryEntry& entry, std::string_view source) {
    Json payload{{"text", entry.text},
                 {"createdAt", entry.createdAt.millisecondsSince1970()},
                 {"source", std::string(source)}};
    // A text over the limit is left out whole, never cut.
    if (entry.heardText && heardTextFits(*entry.heardText)) payload["heardText"] = *entry.heardText;
    return payload;
}

Json recordingMemo(const Recording& recording, std::string_view source) {
    Json payload{
        {"text", recording.transcript.empty() ? recording.partText() : recording.transcript},
        {"createdAt", recording.createdAt.millisecondsSince1970()},
        {"source", std::string(source)},
        {"title", prefixGraphemes(recording.title, maxTitleCharacters)}};
    if (!recording.original.empty() && heardTextFits(recording.original)) {
        payload["heardText"] = recording.original;
    }
    return payload;
}

// The last return also catches unknown keys without an error, so pass just keys that isVoiceKey
// accepts.
Json prefValue(std::string_view key, const VoicePreferences& preferences) {
    if (key == "polish_strength") return preferences.strength;
    if (key == "style_mode") return preferences.style;
    if (key == "speech_languages") return preferences.languages;
    return preferences.translationTarget;
}

}  // namespace dovra::SyncPayloads
