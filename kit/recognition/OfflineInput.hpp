#pragma once

#include <optional>
#include <string>

#include "recognition/OfflineBlockReason.hpp"
#include "recognition/OfflineRoute.hpp"

// The route decision of on-device input and what the user is told when it is blocked.
namespace dovra::OfflineInput {

// Whether `language` is one of the catalogue's supported codes.
bool isSupported(const std::string& language);

// Switched off, a spoken instruction or online: cloud. Then, in order: not supported, no
// language or one outside the catalogue, ready and permitted (offline), not ready (model),
// not permitted (permission).
OfflineRoute route(bool enabled, bool instruction, bool online, bool supported,
                   const std::optional<std::string>& language, bool ready, bool permitted);

// The display name of a language code in the kit's first text language; the code itself when
// the locale data has no name for it.
std::string languageName(const std::string& code);

// The localized message of a block reason; the model message names the language (empty
// without one).
std::string blockMessage(OfflineBlockReason reason, const std::optional<std::string>& language);

}  // namespace dovra::OfflineInput
