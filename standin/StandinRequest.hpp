#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace dovra::standin {

// One request as route handlers see it, independent of the HTTP library underneath.
struct StandinRequest {
    std::string method;
    std::string path;    // percent-decoded, without the query
    std::string target;  // exactly as sent: path and query
    std::string query;   // the raw text after '?', empty when there is none
    std::multimap<std::string, std::string> params;  // decoded query parameters
    // Names lower-cased; a repeated header's values joined with ", " in the order sent.
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> pathParams;  // from the route's {name} segments
    std::string body;
    std::string remoteAddress;
    int remotePort = -1;
    int localPort = -1;

    // The header's value, or an empty string when it was not sent.
    std::string header(std::string_view lowerCaseName) const;
    // The first value of a query parameter.
    std::optional<std::string> param(std::string_view name) const;
};

}  // namespace dovra::standin
