#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dovra::standin {

// The answer a route handler builds. Content-Length is added when it is sent.
struct StandinResponse {
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    void setJson(int statusCode, const nlohmann::json& document);
    void setText(int statusCode, std::string text, std::string type = "text/plain; charset=utf-8");
    // The service's error shape: {"error":{"code":..., "message":...}}.
    void setError(int statusCode, const std::string& code, const std::string& message);
    // Replaces any earlier value of the same header (names compare without case).
    void setHeader(const std::string& name, const std::string& value);
};

}  // namespace dovra::standin
