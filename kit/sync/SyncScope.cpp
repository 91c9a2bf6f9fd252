/*
 * Converts scopes to and from their raw strings and sorts preference keys into voice and personal
 * ones. Parsing compares against toString, so each spelling stands in one switch; a new scope
 * needs a case there and an entry in allSyncScopes.
 */
#include "sync/SyncScope.hpp"

#include <algorithm>

namespace dovra {

const char* toString(SyncScope scope) {
    switch (scope) {
        case SyncScope::dictionary:
            return "dictionary";
        case SyncScope::pref:
            return "pref";
        case SyncScope::memo:
            return "memo";
        case SyncScope::audio:
            return "audio";
    }
    // Reached just for a value outside the enumerators.
    return "";
}

std::optional<SyncScope> syncScopeFromString(std::string_view text) {
    for (SyncScope scope : allSyncScopes) {
        if (text == toString(scope)) return scope;
    }
    return std::nullopt;
}

std::vector<std::string> syncSettingsScopes() { return {"dictionary", "pref"}; }

namespace SyncPref {

bool isVoiceKey(std::string_view key) {
    return std::find(voiceKeys.begin(), voiceKeys.end(), key) != voiceKeys.end();
}

bool isPersonalKey(std::string_view key) {
    return std::find(personalKeys.begin(), personalKeys.end(), key) != personalKeys.end();
}

}  // namespace SyncPref
}  // namespace dovra
