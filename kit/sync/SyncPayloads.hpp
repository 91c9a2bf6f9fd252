#pragma once

#include "foundation/Json.hpp"

#include <cstddef>
#include <string_view>

namespace dovra {

struct DictionaryTerm;
struct HistoryEntry;
struct Recording;
struct VoicePreferences;

// The content each synced item travels with. Shared by change capture, the seeding of a newly
// enabled scope and the replay of changes made while a scope was off.
namespace SyncPayloads {

// A heard text longer than this (UTF-16 units) stays on the device; the memo still travels.
inline constexpr std::size_t maxHeardTextUnits = 120'000;
// A recording's title is sent cut to this many user-perceived characters.
inline constexpr std::size_t maxTitleCharacters = 200;

// {"term", "aliases"}.
Json dictionary(const DictionaryTerm& term);
// {"text", "createdAt" (ms since 1970), "source", "heardText" when present and short enough}.
Json memo(const HistoryEntry& entry, std::string_view source);
// As memo, with the transcript (or the joined part texts while it is empty), the title cut to
// 200 characters, and the original as the heard text.
Json recordingMemo(const Recording& recording, std::string_view source);
// The value of a voice key: strength, style, languages, or (any other key) the translation
// target.
Json prefValue(std::string_view key, const VoicePreferences& preferences);

}  // namespace SyncPayloads
}  // namespace dovra
