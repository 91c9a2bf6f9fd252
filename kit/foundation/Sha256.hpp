#pragma once

#include "foundation/Bytes.hpp"

#include <string>
#include <string_view>

namespace dovra {

// SHA-256 digest (32 bytes).
Bytes sha256(const Bytes& data);
Bytes sha256(std::string_view data);
// The same digest as 64 lower-case hex digits.
std::string sha256Hex(const Bytes& data);
std::string sha256Hex(std::string_view data);

}  // namespace dovra
