#pragma once

#include <optional>
#include <string_view>

namespace dovra {

// Why on-device input cannot take a dictation while offline.
enum class OfflineBlockReason {
    unsupported,  // no on-device recognition on this system
    language,     // no usable language chosen
    model,        // the language's model is not marked ready
    permission,   // speech recognition not permitted
};

std::string_view toString(OfflineBlockReason reason);
std::optional<OfflineBlockReason> offlineBlockReasonFromString(std::string_view text);

}  // namespace dovra
