#pragma once

#include <optional>
#include <string_view>

namespace dovra {

// Where a language's on-device model stands.
enum class OfflineModelState {
    checking,     // a check is running (shown by the settings screen only)
    ready,        // on the machine and usable
    missing,      // the language is supported but its model is not on the machine
    unsupported,  // no on-device recognition for this language
    downloading,  // the model is being fetched
    needsOnline,  // missing, and cannot be fetched while offline
    failed,       // no state was obtained, or installing failed
};

std::string_view toString(OfflineModelState state);
std::optional<OfflineModelState> offlineModelStateFromString(std::string_view text);

}  // namespace dovra
