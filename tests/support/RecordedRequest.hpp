#pragma once

#include <chrono>
#include <map>
#include <optional>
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
    // When the stand-in saw the request's first byte, and when its answer had gone out to the
    // last byte (none until then, or when it was cut); steady_clock is the system's monotonic
    // clock, shared by every process.
    std::chrono::steady_clock::time_point firstByteAt;
    std::optional<std::chrono::steady_clock::time_point> answerLastByteAt;

    // The header's value, or an empty string when it was not sent.
    std::string header(std::string_view lowerCaseName) const;

    static RecordedRequest fromJson(const nlohmann::json& record);
};

}  // namespace dovra::test
