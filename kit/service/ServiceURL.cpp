#include "service/ServiceURL.hpp"

#include "foundation/Utf8.hpp"
#include "service/FormEncoding.hpp"

namespace dovra {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isSubDelim(unsigned char c) {
    return c != 0 &&
           std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// A path segment's characters (RFC 3986 pchar) without "%".
bool isPathCharacter(unsigned char c) {
    return isUnreservedCharacter(c) || isSubDelim(c) || c == ':' || c == '@';
}

// Every character is allowed by `allowed` or starts a "%" escape with two hex digits.
template <class Allowed>
bool isEncodedText(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size()) return false;
            if (!isHexDigit(static_cast<unsigned char>(text[i + 1])) ||
                !isHexDigit(static_cast<unsigned char>(text[i + 2]))) {
                return false;
            }
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isAllDigits(std::string_view text) {
    for (char c : text) {
        if (!isDigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// [userinfo "@"] host [":" port], the host a name, an address or a bracketed IPv6 literal.
bool isAuthority(std::string_view authority) {
    auto allowed = [](unsigned char c) { return isPathCharacter(c) || c == '[' || c == ']'; };
    if (!isEncodedText(authority, allowed)) return false;
    const auto at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        port = after.empty() ? after : after.substr(1);
        host = host.substr(0, close + 1);
    } else {
        const auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (host.find_first_of("[]") != std::string_view::npos) return false;
    }
    return !host.empty() && isAllDigits(port);
}

}  // namespace

bool isHTTPURL(std::string_view text) {
    const auto schemeEnd = text.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    std::string scheme(text.substr(0, schemeEnd));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    if (scheme != "http" && scheme != "https") return false;
    std::string_view rest = text.substr(schemeEnd + 3);
    const auto slash = rest.find('/');
    if (!isAuthority(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    auto allowed = [](unsigned char c) { return isPathCharacter(c) || c == '/'; };
    return isEncodedText(rest.substr(slash), allowed);
}

std::optional<std::string> appendingPath(std::string_view base, std::string_view path) {
    if (!isHTTPURL(base) || !isValidUtf8(path)) return std::nullopt;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url(base);
    if (url.back() != '/') url += '/';
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (isPathCharacter(c) || c == '/') {
            url += ch;
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0F];
        }
    }
    return url;
}

std::optional<std::string> appendingQuery(std::string_view url, std::string_view query) {
    auto allowed = [](unsigned char c) { return isPathCharacter(c) || c == '/' || c == '?'; };
    if (!isEncodedText(query, allowed)) return std::nullopt;
    std::string out(url);
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    return out;
}

}  // namespace dovra
