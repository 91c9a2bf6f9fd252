/*
 * Both overloads pass their bytes to sha256Hex, which forms the digits.
 */
#include "storage/HexDigest.hpp"

#include "foundation/Sha256.hpp"

namespace dovra {

std::string hexDigest(std::string_view data) { return sha256Hex(data); }
std::string hexDigest(const Bytes& data) { return sha256Hex(data); }

}  // namespace dovra
