#pragma once

#include "foundation/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// Lower-case, two digits per byte.
std::string hexEncode(const Bytes& bytes);
std::string hexEncode(std::string_view bytes);
// The value of one hex digit of either case, or -1.
int hexDigitValue(char c);
// Accepts either case; odd lengths and other characters give nullopt.
std::optional<Bytes> hexDecode(std::string_view text);

}  // namespace dovra
