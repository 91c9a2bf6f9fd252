/*
 * Asks a web site whether a newer version exists and turns the answer into a notice with a link to
 * show. The constructor derives the manifest URL, the trusted host and the fallback page from one
 * base; the other methods only read these. From check() the body passes through notice() to
 * parseManifest(), which picks a link by isTrustedLink(), and isNewer() then decides whether a
 * notice results. A failure along this path ends as an empty result, so callers cannot tell it
 * from having no newer version.
 */
#include "service/UpdateCheck.hpp"

#include "foundation/Ascii.hpp"
#include "foundation/Json.hpp"
#include "foundation/Log.hpp"
#include "foundation/Text.hpp"
#include "foundation/URI.hpp"
#include "platform/HTTPTransport.hpp"
#include "service/DovraConfig.hpp"
#include "service/ServiceURL.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace dovra {

UpdateCheck::UpdateCheck(std::string_view webBase) {
    // An http(s) base with a host and no query or fragment, and no user name either.
    const auto base = uri::parse(webBase);
    if (!isHTTPURL(webBase) || base->hasUserInfo) {
        throw std::invalid_argument("the web base is not an http(s) URL with a host");
    }
    // A path in the base is kept and the manifest path goes after it, so a site served below a
    // subdirectory finds its manifest there.
    auto manifest = appendingPath(webBase, kManifestPath);
    if (!manifest) throw std::invalid_argument("the web base cannot take the manifest path");
    manifestURL_ = std::move(*manifest);
    webHost_ = base->host;
    // Built from the host alone: the scheme, port and path of the base are dropped. A loopback
    // http base with its own port therefore gives an https page without that port, which is what
    // isTrustedLink() accepts.
    fallbackPage_ = "https://" + webHost_ + "/#get-mac";
}

std::optional<UpdateNotice> UpdateCheck::check(std::string_view runningVersion,
                                               HTTPTransport& transport,
                                               std::stop_token stop) const {
    HTTPRequest request;
    request.method = "GET";
    request.url = manifestURL_;
    request.timeout = kTimeoutSeconds;
    // One byte over the limit is enough to refuse; an endless answer is never read further.
    request.readAtMost = kMaxManifestBytes + 1;
    request.setHeader("Accept", "application/json");
    // The transports add it too; set here so the manifest request carries it whatever sends it.
    request.setHeader("User-Agent", DovraConfig::userAgent());
    // Nothing below keeps an HTTP cache, so every check reaches the site.
    try {
        const HTTPResponse response = transport.send(request, stop);
        // A body of exactly 16,384 bytes still passes. The one byte more that readAtMost allows
        // makes a longer body arrive as 16,385 bytes and be refused here, instead of being cut at
        // the limit and parsed as if whole.
        if (response.status != 200 || response.data.size() > kMaxManifestBytes) return std::nullopt;
        return notice(response.data, runningVersion);
    } catch (...) {
        // A check that cannot finish simply finds nothing; the next one tries again.
        log::info("update check: no answer: {}", log::currentFailure());
        return std::nullopt;
    }
}

std::optional<UpdateNotice> UpdateCheck::notice(const Bytes& manifest,
                                                std::string_view runningVersion) const {
    auto parsed = parseManifest(manifest);
    // An unreadable running version also ends here, because isNewer() answers false when either
    // side is not a version.
    if (!parsed || !isNewer(parsed->version, runningVersion)) return std::nullopt;
    return UpdateNotice{std::move(parsed->version), std::move(parsed->link)};
}

std::optional<UpdateCheck::Manifest> UpdateCheck::parseManifest(const Bytes& manifest) const {
    // Text that does not parse becomes a JSON null, so the object test below turns it away
    // together with arrays and plain values.
    const Json document =
        tryParseJson(
            std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()))
            .value_or(nullptr);
    if (!document.is_object()) return std::nullopt;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string()) return std::nullopt;
    std::string versionText = version->get<std::string>();
    // Used as a check only: the parts are thrown away and the text is kept as written, so " v1.4"
    // stays " v1.4" in the manifest.
    if (!versionParts(versionText)) return std::nullopt;

    // The order is the preference. An untrusted or non-string "download" does not end the search,
    // "url" is tried next, and a manifest with neither still counts, with the fallback page as its
    // link.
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
    const auto parts = uri::parse(url);
    return parts && parts->scheme == "https" && parts->hasAuthority && !parts->hasUserInfo &&
           parts->host == webHost_ && (!parts->port || *parts->port == 443);
}

// Splits at the dots from the left: "v1.2.10" gives {1, 2, 10}. A suffix such as "1.2-beta" fails
// at the first character that is not a digit.
std::optional<std::vector<int>> UpdateCheck::versionParts(std::string_view version) {
    std::string text = trimWhitespaces(version);
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);

    std::vector<int> parts;
    std::string_view rest = text;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view piece = rest.substr(0, dot);
        // An empty piece covers empty text, "1..2" and a trailing dot as in "1.2.". Six digits
        // keep the value at 999999 or less, so the int below cannot overflow, and the size test
        // refuses a fifth part before it is read.
        if (piece.empty() || piece.size() > 6 || parts.size() == 4) return std::nullopt;
        int value = 0;
        for (char c : piece) {
            if (!isAsciiDigit(c)) return std::nullopt;
            value = value * 10 + (c - '0');
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    return parts;
}

// The first differing part decides, compared as numbers: "1.10" is newer than "1.9.3" because 10 >
// 9. "1.2" and "1.2.0" are equal, so neither is newer than the other.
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
