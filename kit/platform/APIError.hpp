#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/Bytes.hpp"
#include "foundation/Json.hpp"
#include "platform/HTTPTypes.hpp"

namespace dovra {

// The one error of everything that talks to the service, and of writes that reach a closed
// account. Its four fields decide what the user sees and whether a caller retries.
class APIError : public std::exception {
public:
    APIError(std::int64_t status, std::string code, std::optional<std::string> state = std::nullopt,
             std::int64_t retryAfter = 0);

    std::int64_t status = 0;
    std::string code;
    std::optional<std::string> state;
    std::int64_t retryAfter = 0;

    static APIError loginRequired();   // 401 "login_required"
    static APIError accountChanged();  // 401 "account_changed"
    // Status 0 with a code of the client's own ("network", "voice_stream_incomplete", ...).
    static APIError local(std::string code);

    // The answer check every call runs on its final answer: the body's JSON object for a 2xx
    // status (empty when the body is not an object), else throws the APIError built from it.
    // Reading answers is the service client's work, so it is defined there.
    static Json check(std::int64_t status, const Bytes& body, const HTTPHeaders& headers);

    bool operator==(const APIError& other) const;
    const char* what() const noexcept override;

private:
    std::string what_;
};

}  // namespace dovra
