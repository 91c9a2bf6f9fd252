#include "service/UpdateCheck.hpp"

#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "service/DovraConfig.hpp"
#include "service/HTTPTransport.hpp"
#include "service/ServiceURL.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace dovra {
namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isPathCharacter(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

std::string lowercasedAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// Every character passes `allowed` or starts a "%" escape with two hex digits.
template <class Allowed>
bool isEncoded(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (text.size() - i < 3) return false;
            if (!isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// The pieces of an absolute URL the trust test looks at. Parsing is strict (RFC 3986, ASCII
// only): anything a browser might read differently from us (spaces, backslashes, several "@",
// raw Unicode hosts) is not a URL at all, so it can only ever fall back to the fixed page.
struct LinkParts {
    std::string scheme;
    bool hasAuthority = false;
    bool hasUserInfo = false;
    std::string host;
    std::optional<int> port;
};

std::optional<LinkParts> parseLink(std::string_view text) {
    LinkParts parts;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    for (char c : scheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    parts.scheme = lowercasedAscii(scheme);
    std::string_view rest = text.substr(colon + 1);

    // Query and fragment first, so that a "?" or "#" ends the authority and path.
    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::string_view query;
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    auto isQueryCharacter = [](char c) { return isPathCharacter(c) || c == '/' || c == '?'; };
    if (!isEncoded(fragment, isQueryCharacter) || !isEncoded(query, isQueryCharacter))
        return std::nullopt;

    std::string_view path = rest;
    if (rest.substr(0, 2) == "//") {
        parts.hasAuthority = true;
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        if (const auto at = authority.find('@'); at != std::string_view::npos) {
            const std::string_view userInfo = authority.substr(0, at);
            auto isUserInfoCharacter = [](char c) {
                return isUnreserved(c) || isSubDelim(c) || c == ':';
            };
            if (!isEncoded(userInfo, isUserInfoCharacter)) return std::nullopt;
            parts.hasUserInfo = true;
            authority = authority.substr(at + 1);
        }

        std::string_view host = authority;
        std::string_view port;
        bool hasPort = false;
        if (!host.empty() && host.front() == '[') {
            const auto close = host.find(']');
            if (close == std::string_view::npos || close == 1) return std::nullopt;
            const std::string_view literal = host.substr(1, close - 1);
            for (char c : literal) {
                if (!isHexDigit(c) && c != ':' && c != '.' && !(c == 'v' || c == 'V'))
                    return std::nullopt;
            }
            const std::string_view after = host.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPort = true;
                port = after.substr(1);
            }
            host = host.substr(0, close + 1);
        } else {
            if (const auto portColon = host.find(':'); portColon != std::string_view::npos) {
                hasPort = true;
                port = host.substr(portColon + 1);
                host = host.substr(0, portColon);
            }
            if (!isEncoded(host, [](char c) { return isUnreserved(c) || isSubDelim(c); }))
                return std::nullopt;
        }
        if (hasPort && !port.empty()) {
            long value = 0;
            for (char c : port) {
                if (!isDigit(c)) return std::nullopt;
                value = value * 10 + (c - '0');
                if (value > 65'535) return std::nullopt;
            }
            parts.port = static_cast<int>(value);
        }
        parts.host = lowercasedAscii(host);
    }
    if (!isEncoded(path, [](char c) { return isPathCharacter(c) || c == '/'; }))
        return std::nullopt;
    return parts;
}

}  // namespace

UpdateCheck::UpdateCheck(std::string_view webBase) {
    const auto base = parseLink(webBase);
    if (!isHTTPURL(webBase) || !base || !base->hasAuthority || base->hasUserInfo ||
        base->host.empty() || (base->scheme != "http" && base->scheme != "https")) {
        throw std::invalid_argument("the web base is not an http(s) URL with a host");
    }
    auto manifest = appendingPath(webBase, kManifestPath);
    if (!manifest) throw std::invalid_argument("the web base cannot take the manifest path");
    manifestURL_ = std::move(*manifest);
    webHost_ = base->host;
    fallbackPage_ = "https://" + webHost_ + "/#get-mac";
}

std::optional<UpdateNotice> UpdateCheck::check(std::string_view runningVersion,
                                               HTTPTransport& transport,
                                               std::stop_token stop) const {
    HTTPRequest request;
    request.method = "GET";
    request.url = manifestURL_;
    request.timeout = kTimeoutSeconds;
    request.setHeader("Accept", "application/json");
    // The transports add it too; set here so the manifest request carries it whatever sends it.
    request.setHeader("User-Agent", DovraConfig::userAgent());
    // Nothing below keeps an HTTP cache, so every check reaches the site.
    try {
        const HTTPResponse response = transport.send(request, stop);
        if (response.status != 200 || response.data.size() > kMaxManifestBytes) return std::nullopt;
        return notice(response.data, runningVersion);
    } catch (...) {
        // A check that cannot finish simply finds nothing; the next one tries again.
        return std::nullopt;
    }
}

std::optional<UpdateNotice> UpdateCheck::notice(const Bytes& manifest,
                                                std::string_view runningVersion) const {
    auto parsed = parseManifest(manifest);
    if (!parsed || !isNewer(parsed->version, runningVersion)) return std::nullopt;
    return UpdateNotice{std::move(parsed->version), std::move(parsed->link)};
}

std::optional<UpdateCheck::Manifest> UpdateCheck::parseManifest(const Bytes& manifest) const {
    const Json document =
        tryParseJson(
            std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()))
            .value_or(nullptr);
    if (!document.is_object()) return std::nullopt;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string()) return std::nullopt;
    std::string versionText = version->get<std::string>();
    if (!versionParts(versionText)) return std::nullopt;

    for (const char* key : {"download", "url"}) {
        const auto link = document.find(key);
        if (link != document.end() && link->is_string() &&
            isTrustedLink(link->get_ref<const std::string&>())) {
            return Manifest{std::move(versionText), link->get<std::string>()};
        }
    }
    return Manifest{std::move(versionText), fallbackPage_};
}

bool UpdateCheck::isTrustedLink(std::string_view url) const {
    const auto parts = parseLink(url);
    return parts && parts->scheme == "https" && parts->hasAuthority && !parts->hasUserInfo &&
           parts->host == webHost_ && (!parts->port || *parts->port == 443);
}

std::optional<std::vector<int>> UpdateCheck::versionParts(std::string_view version) {
    std::string text = trimWhitespaces(version);
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);

    std::vector<int> parts;
    std::string_view rest = text;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        if (piece.empty() || piece.size() > 6 || parts.size() == 4) return std::nullopt;
        int value = 0;
        for (char c : piece) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return parts;
}

bool UpdateCheck::isNewer(std::string_view candidate, std::string_view running) {
    const auto left = versionParts(candidate);
    const auto right = versionParts(running);
    if (!left || !right) return false;
    const std::size_t count = std::max(left->size(), right->size());
    for (std::size_t i = 0; i < count; ++i) {
        const int a = i < left->size() ? (*left)[i] : 0;
        const int b = i < right->size() ? (*right)[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

}  // namespace dovra
