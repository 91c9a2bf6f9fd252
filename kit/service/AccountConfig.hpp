#pragma once

#include "foundation/Json.hpp"

#include <optional>
#include <string>

namespace dovra {

// The identity service's settings as the service hands them out; only ever decoded.
struct AccountConfig {
    std::string apiKey;
    std::string projectId;
    std::optional<std::string> authDomain;
    std::optional<std::string> appId;
    std::optional<bool> googleEnabled;

    // Strict: "apiKey" and "projectId" must be strings; the optional members, when present
    // and not null, must have their type. Other keys are ignored. Throws JsonError.
    static AccountConfig decode(const Json& object);

    bool operator==(const AccountConfig&) const = default;
};

}  // namespace dovra
