/*
 * Builds the error values that service calls throw, with a text fixed at construction and equality
 * over the four public fields.
 */
#include "platform/APIError.hpp"

namespace dovra {

// The text reads the members through this-> because the parameter code has already been moved
// from; loginRequired gives "APIError 401 login_required".
APIError::APIError(std::int64_t status, std::string code, std::optional<std::string> state,
                   std::int64_t retryAfter)
    : status(status), code(std::move(code)), state(std::move(state)), retryAfter(retryAfter) {
    // Only the status and the code: the state and bodies may carry the user's data.
    what_ = "APIError " + std::to_string(this->status) + " " + this->code;
}

APIError APIError::loginRequired() { return APIError(401, "login_required"); }

APIError APIError::accountChanged() { return APIError(401, "account_changed"); }

APIError APIError::local(std::string code) { return APIError(0, std::move(code)); }

bool APIError::operator==(const APIError& other) const {
    return status == other.status && code == other.code && state == other.state &&
           retryAfter == other.retryAfter;
}

const char* APIError::what() const noexcept { return what_.c_str(); }

}  // namespace dovra
