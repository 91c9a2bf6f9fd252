#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/Hex.hpp"

namespace dovra::uri {

// The one reading of URI syntax in the kit (RFC 3986, ASCII only). It is strict on purpose:
// anything another reader might take differently (spaces, backslashes, several "@", raw
// Unicode) is not a URI here, so no check of ours and no browser can disagree on its host.

bool isUnreserved(char c);
bool isSubDelim(char c);
// A path segment's characters (pchar) without "%".
bool isPathCharacter(char c);
bool isQueryCharacter(char c);  // pchar, "/" and "?" (also a fragment's characters)

// Every character passes `allowed` or starts a "%" escape with two hex digits.
template <class Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (text.size() - i < 3) return false;
            if (hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// `text` with every byte that `allowed` refuses written as "%XX" (upper-case hex).
template <class Allowed>
std::string percentEncoded(std::string_view text, Allowed allowed) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (allowed(ch)) {
            out += ch;
        } else {
            const auto c = static_cast<unsigned char>(ch);
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

// An absolute URI taken apart. Views point into the text parsed.
struct Parts {
    std::string scheme;  // lower-cased
    bool hasAuthority = false;
    bool hasUserInfo = false;
    std::string host;         // lower-cased; an IPv6 literal keeps its brackets
    std::optional<int> port;  // absent when not given or empty ("host:")
    std::string_view path;    // percent-encoded as written
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// nullopt when `text` is not an absolute URI by the rules above (a port over 65535 included).
std::optional<Parts> parse(std::string_view text);

// An http(s) URL with a non-empty host, an optional path, and no query or fragment.
bool isHTTPBase(std::string_view text);

// "scheme://authority" of a URL as written, lower-cased: connections to one origin are shared.
// Text without "://" is its own origin.
std::string origin(std::string_view url);

}  // namespace dovra::uri
