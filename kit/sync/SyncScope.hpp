#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// What a device can keep in step with the account's other devices. Scope lists travel and are
// stored as plain arrays of the raw values.
enum class SyncScope { dictionary, pref, memo, audio };

inline constexpr std::array<SyncScope, 4> allSyncScopes = {SyncScope::dictionary, SyncScope::pref,
                                                           SyncScope::memo, SyncScope::audio};

const char* toString(SyncScope scope);
// Exact, case-sensitive: "Memo" is no scope.
std::optional<SyncScope> syncScopeFromString(std::string_view text);
// The two scopes the sync screen's settings switch turns on and off together, and what a
// paused device resumes with when it saved none.
std::vector<std::string> syncSettingsScopes();

// The item ids of the "pref" collection.
namespace SyncPref {
inline constexpr std::array<std::string_view, 4> voiceKeys = {
    "polish_strength", "style_mode", "speech_languages", "translation_target"};
inline constexpr std::array<std::string_view, 2> personalKeys = {"voice_profile", "speaker_region"};
inline constexpr std::array<std::string_view, 6> allKeys = {
    "polish_strength",    "style_mode",    "speech_languages",
    "translation_target", "voice_profile", "speaker_region"};

bool isVoiceKey(std::string_view key);
bool isPersonalKey(std::string_view key);
}  // namespace SyncPref

}  // namespace dovra
