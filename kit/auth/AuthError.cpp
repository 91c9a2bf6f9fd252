/*
 * Builds the error from a code and a text; withKey looks the text up when the error is made.
 */
#include "auth/AuthError.hpp"

#include <utility>

#include "foundation/Localization.hpp"

namespace dovra {

AuthError::AuthError(std::string code, std::string message)
    : code(std::move(code)), message(std::move(message)) {}

AuthError AuthError::withKey(std::string code, std::string_view messageKey) {
    return AuthError(std::move(code), l10n::text(messageKey, l10n::kKitTable));
}

}  // namespace dovra
