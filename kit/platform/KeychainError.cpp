/*
 * Turns a status code and optional detail into an exception whose message is built once, at
 * construction, so later changes to the public fields do not reach it.
 */
#include "platform/KeychainError.hpp"

#include <utility>

namespace dovra {
namespace {

const char* nameOf(KeychainError::Kind kind) {
    switch (kind) {
        case KeychainError::Kind::serviceUnavailable:
            return "secret service unavailable";
        case KeychainError::Kind::locked:
            return "secret store locked";
        case KeychainError::Kind::accessDenied:
            return "secret store access denied";
        case KeychainError::Kind::failure:
            break;
    }
    return "secret store failure";
}

}  // namespace

KeychainError::KeychainError(std::int32_t status, std::string detail)
    : status(status), detail(std::move(detail)) {
    // kind() reads the member set just above, so -2 gives "secret store locked (-2)" and an
    // unlisted -7 gives "secret store failure (-7)".
    what_ = std::string(nameOf(kind())) + " (" + std::to_string(status) + ")";
    // The parameter of the same name has been moved from, so only the member still holds the text.
    if (!this->detail.empty()) what_ += ": " + this->detail;
}

KeychainError::KeychainError(Kind kind, std::string detail)
    : KeychainError(static_cast<std::int32_t>(kind), std::move(detail)) {}

KeychainError::Kind KeychainError::kind() const {
    switch (status) {
        case static_cast<std::int32_t>(Kind::serviceUnavailable):
            return Kind::serviceUnavailable;
        case static_cast<std::int32_t>(Kind::locked):
            return Kind::locked;
        case static_cast<std::int32_t>(Kind::accessDenied):
            return Kind::accessDenied;
        default:
            return Kind::failure;
    }
}

// Allocates nothing, so it can be noexcept; the pointer lasts no longer than this object.
const char* KeychainError::what() const noexcept { return what_.c_str(); }

}  // namespace dovra
