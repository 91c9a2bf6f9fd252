#pragma once

#include "foundation/Json.hpp"

#include <cstdint>
#include <optional>

namespace dovra {

// The integer value of a JSON number as the service's answers are read: a fraction is cut
// toward zero and a value beyond 64 bits is held at the nearest end. Anything that is not a
// number (booleans included) gives nothing.
std::optional<std::int64_t> jsonInteger(const Json& value);
// The same for the member `key` of `object`; nothing when `object` is no object or lacks it.
std::optional<std::int64_t> jsonIntegerMember(const Json& object, std::string_view key);

}  // namespace dovra
