/*
 * Compares, converts, parses and trims protocol text byte by byte, using the constexpr character
 * rules of the header. Nothing here depends on the locale or keeps state. The case conversions
 * return new strings, while trimming returns a view into the caller's text.
 */
#include "foundation/Ascii.hpp"

#include <algorithm>
#include <charconv>

namespace dovra {

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

std::string asciiUppercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiUpper);
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal takes no end for `b` and would read past a
    // shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::optional<std::int64_t> parseSignedDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        // This check also stops a second sign: without it "+-5" would reach from_chars as "-5" and
        // be accepted.
        if (!isAsciiDigit(c)) return std::nullopt;
    }
    // Parsed with its sign so the most negative value, which has no positive twin, still fits;
    // from_chars takes a leading '-' but not '+'.
    const char* begin = negative ? text.data() : digits.data();
    const char* last = text.data() + text.size();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(begin, last, value);
    // "9223372036854775808" is out of range and gives no value, while the same digits after '-'
    // give the smallest 64-bit integer.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

std::string_view trimmedBlanks(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Text made of blanks alone ends as an empty view.
    return text;
}

}  // namespace dovra
