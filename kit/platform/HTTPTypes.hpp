#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Bytes.hpp"

namespace dovra {

// Answer headers: names lower-cased; a later header with the same name replaces an earlier one.
using HTTPHeaders = std::map<std::string, std::string>;

// A complete request as its caller built it. Header names keep the caller's spelling and are
// matched without regard to case.
struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    // Seconds without progress before the request fails ("network").
    double timeout = 60;
    // When set, the answer's body is read no further than this many bytes: the transfer stops
    // there and the answer carries those bytes, so a caller with a size limit sees that the body
    // went over it without an endless answer filling memory.
    std::optional<std::size_t> readAtMost;

    // Replaces every header of that name (any case) by one with `value`.
    void setHeader(std::string_view name, std::string value);
    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
    std::int64_t status = 0;
    Bytes data;
    HTTPHeaders headers;

    bool operator==(const HTTPResponse&) const = default;
};

}  // namespace dovra
