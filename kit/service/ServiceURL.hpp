#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// URL text of the service calls. Bases are absolute http(s) URLs with an optional path and no
// query or fragment; scheme and host are not otherwise interpreted.
bool isHTTPURL(std::string_view text);

// `base` with `path` appended as a path component: one leading "/" of the path dropped, a "/"
// separator added when the base lacks one, characters a path may not hold percent-encoded
// ("%" included, so a path is never read as already encoded). nullopt when the base is not an
// http(s) URL or the path is not well-formed UTF-8.
std::optional<std::string> appendingPath(std::string_view base, std::string_view path);

// `url` with an already percent-encoded query (no "?"); an empty query leaves the URL as it
// is. nullopt when the query holds a character a query may not hold or a broken "%" escape.
std::optional<std::string> appendingQuery(std::string_view url, std::string_view query);

}  // namespace dovra
