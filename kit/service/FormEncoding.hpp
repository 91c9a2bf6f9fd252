#pragma once

#include "foundation/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovra {

// RFC 3986's unreserved set: A-Z, a-z, 0-9 and "-", ".", "_", "~". Every query value and form
// field of the system is percent-encoded against it.
bool isUnreservedCharacter(unsigned char c);

// Each byte outside the unreserved set as "%" and two upper-case hex digits (a space is %20,
// never "+"). Text that is not well-formed UTF-8 cannot be encoded and gives "".
std::string percentEncodeUnreserved(std::string_view text);

// "name=value" pairs in the given order (repeats kept), joined by "&", both sides encoded as
// above; the UTF-8 bytes of the result. An empty list gives no bytes.
Bytes formURLEncoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// Percent escapes decoded (and "+" read as a space when `plusAsSpace`, as in form bodies);
// nullopt for a malformed escape or when the bytes made are not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text, bool plusAsSpace = false);

}  // namespace dovra
