/*
 * Takes an absolute URI apart and refuses text that breaks the character rules. parse cuts off the
 * scheme at the first colon, then the fragment, the query and the authority, and what is left is
 * the path. Path, query, fragment, user info and unbracketed hosts go through isEncoded with the
 * predicate for their place, so escapes are checked but stay undecoded.
 */
#include "foundation/URI.hpp"

#include "foundation/Ascii.hpp"

namespace dovra::uri {

bool isUnreserved(char c) {
    return isAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
    return c != 0 && std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

bool isQueryCharacter(char c) { return isPathCharacter(c) || c == '/' || c == '?'; }

namespace {

bool isHostCharacter(char c) { return isUnreserved(c) || isSubDelim(c); }
bool isUserInfoCharacter(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
bool isPathOrSlash(char c) { return isPathCharacter(c) || c == '/'; }

// Reads "[userinfo@]host[:port]" into `parts`; false when it is not one.
bool readAuthority(std::string_view authority, Parts& parts) {
    // The first "@" ends the user info. A second one is left in the host or port, where it is
    // refused, so "a@b@c" fails.
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        if (!isEncoded(authority.substr(0, at), isUserInfoCharacter)) return false;
        parts.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // close == 1 is the empty literal "[]".
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : host.substr(1, close - 1)) {
            if (hexDigitValue(c) < 0 && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
        }
        const std::string_view after = host.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            hasPort = true;
            port = after.substr(1);
        }
        host = host.substr(0, close + 1);
    } else {
        // The first colon starts the port. An unbracketed "::1" gives an empty host and the port
        // ":1", which fails the digit test.
        if (const auto colon = host.find(':'); colon != std::string_view::npos) {
            hasPort = true;
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
        }
        if (!isEncoded(host, isHostCharacter)) return false;
    }
    // An empty port, as in "host:", is accepted and leaves parts.port unset.
    if (hasPort && !port.empty()) {
        long value = 0;
        for (char c : port) {
            if (!isAsciiDigit(c)) return false;
            value = value * 10 + (c - '0');
            // Testing after each digit keeps value at or below 655359, so a long run of digits
            // cannot overflow.
            if (value > 65'535) return false;
        }
        parts.port = static_cast<int>(value);
    }
    parts.host = asciiLowercased(host);
    return true;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
    Parts parts;
    const auto colon = text.find(':');
    // A colon past position 0 proves that the text is not empty, so text[0] must be read last.
    if (colon == std::string_view::npos || colon == 0 || !isAsciiAlpha(text[0]))
        return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    for (char c : scheme) {
        if (!isAsciiAlphanumeric(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = asciiLowercased(scheme);
    std::string_view rest = text.substr(colon + 1);

    // Query and fragment first, so that a "?" or "#" ends the authority and path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
        if (!isEncoded(*parts.fragment, isQueryCharacter)) return std::nullopt;
    }
    // Only the text before "#" is searched: in "a:b#c?d" the fragment is "c?d" and there is no
    // query.
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
        if (!isEncoded(*parts.query, isQueryCharacter)) return std::nullopt;
    }

    // Without "//" the whole rest is the path, so "mailto:a@b" has the path "a@b".
    parts.path = rest;
    if (rest.substr(0, 2) == "//") {
        parts.hasAuthority = true;
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (!readAuthority(rest.substr(0, slash), parts)) return std::nullopt;
        // "//h:80/a" gives the authority "h:80" and the path "/a"; without a slash the path is
        // empty.
        parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!isEncoded(parts.path, isPathOrSlash)) return std::nullopt;
    return parts;
}

bool isHTTPBase(std::string_view text) {
    const auto parts = parse(text);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && parts->hasAuthority &&
           !parts->host.empty() && !parts->query && !parts->fragment;
}

std::string origin(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return asciiLowercased(url);
    return asciiLowercased(url.substr(0, url.find_first_of("/?#", scheme + 3)));
}

}  // namespace dovra::uri
