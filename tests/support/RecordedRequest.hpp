#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dovra::test {

// One request the stand-in received, exactly as the client sent it.
struct RecordedRequest {
    std::string method;
    std::string path;                            // percent-decoded, without the query
    std::string target;                          // as sent: path and query
    std::string query;                           // raw text after '?'
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;                            // the bytes sent

    // The header's value, or an empty string when it was not sent.
    std::string header(std::string_view lowerCaseName) const;

    static RecordedRequest fromJson(const nlohmann::json& record);
};

}  // namespace dovra::test
