/*
 * Joins a path or a query to a URL. The path is percent-encoded here, whereas the query must
 * arrive encoded, since encoding it again would turn %20 into %2520.
 */
#include "service/ServiceURL.hpp"

#include "foundation/URI.hpp"
#include "foundation/Utf8.hpp"
#include "service/FormEncoding.hpp"

namespace dovra {

bool isHTTPURL(std::string_view text) { return uri::isHTTPBase(text); }

std::optional<std::string> appendingPath(std::string_view base, std::string_view path) {
    if (!isHTTPURL(base) || !isValidUtf8(path)) return std::nullopt;
    // Dropping one slash here and adding one below if needed makes "/a/" and "/b" join as "/a/b".
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(base);
    if (url.back() != '/') url += '/';
    url += uri::percentEncoded(path, [](char c) { return uri::isPathCharacter(c) || c == '/'; });
    return url;
}

std::optional<std::string> appendingQuery(std::string_view url, std::string_view query) {
    if (!uri::isEncoded(query, uri::isQueryCharacter)) return std::nullopt;
    std::string out(url);
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    return out;
}

}  // namespace dovra
