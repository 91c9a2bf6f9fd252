#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "foundation/Date.hpp"
#include "foundation/Json.hpp"

// When an id token is still good, and the few things read out of identity answers.
namespace dovra::TokenPolicy {

// An id token counts as stale from this long before it expires.
inline constexpr std::chrono::seconds refreshMargin{120};

// True when forced, when there is no token, or when `now` is not earlier than the expiry
// minus the margin.
bool needsRefresh(std::string_view idToken, Date expiresAt, Date now, bool force);

// The claims of a JSON Web Token's payload; an empty object for anything unreadable. The
// signature is not checked: the identity service vouches for the token, we only read it.
Json claims(std::string_view idToken);

// Whole seconds from a JSON number (fraction dropped) or a string that is entirely a decimal
// integer with an optional sign; nullopt for anything else, nullptr (absent) included.
std::optional<std::int64_t> seconds(const Json* value);

}  // namespace dovra::TokenPolicy
