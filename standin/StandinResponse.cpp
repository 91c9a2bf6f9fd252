/*
 * Fills in a response's status, content type, body and headers. Each body setter replaces all of
 * the first three, so the last call wins, while headers set earlier stay.
 */
#include "StandinResponse.hpp"

#include <strings.h>
#include <algorithm>

#include <nlohmann/json.hpp>

namespace dovra::standin {

void StandinResponse::setJson(int statusCode, const nlohmann::json& document) {
    status = statusCode;
    contentType = "application/json";
    body = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void StandinResponse::setText(int statusCode, std::string text, std::string type) {
    status = statusCode;
    contentType = std::move(type);
    body = std::move(text);
}

void StandinResponse::setError(int statusCode, const std::string& code,
                               const std::string& message) {
    // The nested braces build {"error": {"code": ..., "message": ...}}, with both values inside
    // the error object.
    setJson(statusCode, nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

void StandinResponse::setHeader(const std::string& name, const std::string& value) {
    // Drops entries of the same name in any case, so setting "retry-after" replaces "Retry-After"
    // instead of sending both.
    std::erase_if(headers, [&](const auto& entry) {
        return ::strcasecmp(entry.first.c_str(), name.c_str()) == 0;
    });
    headers.emplace_back(name, value);
}

}  // namespace dovra::standin
