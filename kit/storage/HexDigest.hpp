#pragma once

#include "foundation/Bytes.hpp"

#include <string>
#include <string_view>

namespace dovra {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits, no separators. It names account
// folders, archived audio of ids that are not plain, and the Apple sign-in nonce.
std::string hexDigest(std::string_view data);
std::string hexDigest(const Bytes& data);

}  // namespace dovra
