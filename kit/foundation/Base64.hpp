#pragma once

#include "foundation/Bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// Standard alphabet, padded with '='.
std::string base64Encode(const Bytes& bytes);
std::string base64Encode(std::string_view bytes);
// Refuses anything but canonical padded text: wrong length, characters outside the alphabet
// (white space included) or misplaced padding give nullopt.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe alphabet ('-', '_'), no padding (tokens, PKCE).
std::string base64UrlEncode(const Bytes& bytes);
std::string base64UrlEncode(std::string_view bytes);
// Accepts text with or without its padding; refuses other characters and impossible lengths.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace dovra
