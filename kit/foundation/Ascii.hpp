#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// Byte-wise ASCII rules for protocol text (header names, schemes, hosts, codes). Bytes outside
// ASCII pass through unchanged; user text goes through the Unicode helpers of Text.hpp.

constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isAsciiAlphanumeric(char c) { return isAsciiAlpha(c) || isAsciiDigit(c); }
// Space, tab, LF, VT, FF, CR.
constexpr bool isAsciiWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string asciiLowercased(std::string_view text);
std::string asciiUppercased(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);
// The whole text as a decimal integer: one optional sign, then ASCII digits only, within the
// 64-bit range. Anything else (spaces, "1.5", a date) is no value.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);
// Without leading and trailing spaces and tabs (the blanks of HTTP header values).
std::string_view trimmedBlanks(std::string_view text);

}  // namespace dovra
