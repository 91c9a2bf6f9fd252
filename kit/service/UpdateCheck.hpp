#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.hpp"
#include "service/UpdateNotice.hpp"

namespace dovra {

class HTTPTransport;

// Looks for a newer release in the small JSON manifest the maker publishes under its web site,
// and decides which download link may be shown.
//
// The web base comes in through the constructor: DovraConfig::webBase() in a build that names
// the maker's site, the embedded stand-in's loopback URL otherwise (as in tests). The manifest
// is fetched from the base as given (so "http://127.0.0.1:<port>" works), but the trust test
// never bends to it: a link is trusted only over https, on exactly the base's host, with no
// user or password and no port other than 443. With a loopback base, test manifests therefore
// carry links such as "https://127.0.0.1/get", which exercise the same rule a real build uses.
// The fallback page is built the same way ("https://<host>/#get-mac") and always passes it.
class UpdateCheck {
public:
    static constexpr std::string_view kManifestPath = "desktop/mac/latest.json";
    static constexpr double kIntervalSeconds = 86'400;  // between automatic checks
    static constexpr double kTimeoutSeconds = 20;
    static constexpr std::size_t kMaxManifestBytes = 16'384;

    struct Manifest {
        std::string version;  // unchanged, not trimmed
        std::string link;
        bool operator==(const Manifest&) const = default;
    };

    // `webBase`: an http(s) URL with a host, no user and an optional path; throws
    // std::invalid_argument otherwise.
    explicit UpdateCheck(std::string_view webBase);

    const std::string& manifestURL() const { return manifestURL_; }
    const std::string& fallbackPage() const { return fallbackPage_; }
    // The base's host, lower-cased: the only host a link may point at.
    const std::string& webHost() const { return webHost_; }

    // Fetches the manifest through `transport` and returns a notice when it names a version
    // newer than `runningVersion`. Never throws: any failure, a stop request, a status other
    // than exactly 200 or a body over the cap gives nothing.
    std::optional<UpdateNotice> check(std::string_view runningVersion, HTTPTransport& transport,
                                      std::stop_token stop = {}) const;

    // The notice for a manifest body when its version is newer than `runningVersion`.
    std::optional<UpdateNotice> notice(const Bytes& manifest,
                                       std::string_view runningVersion) const;

    // The version and link of a manifest: nothing when it is not a JSON object or its "version"
    // is not a version; the link is the first trusted of "download" and "url", else the
    // fallback page.
    std::optional<Manifest> parseManifest(const Bytes& manifest) const;

    // Whether a link may be opened: https, the web host exactly (case aside), no user
    // information, port absent or 443. Text that is not a well-formed absolute URL (spaces,
    // non-ASCII, backslashes, broken escapes) is never trusted.
    bool isTrustedLink(std::string_view url) const;

    // Spaces and tabs trimmed, one leading "v" or "V" dropped, then one to four "."-separated
    // parts of one to six ASCII digits each; nothing otherwise.
    static std::optional<std::vector<int>> versionParts(std::string_view version);
    // Part by part, a missing part counting as 0; false when either is not a version.
    static bool isNewer(std::string_view candidate, std::string_view running);

private:
    std::string manifestURL_;
    std::string fallbackPage_;
    std::string webHost_;
};

}  // namespace dovra
