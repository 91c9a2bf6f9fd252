#include "tests/support/RecordedRequest.hpp"

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "foundation/Base64.hpp"

namespace dovra::test {

// The lookup compares names exactly, so a name with capitals finds nothing. A header sent with an
// empty value looks the same as one not sent.
std::string RecordedRequest::header(std::string_view lowerCaseName) const {
    auto found = headers.find(std::string(lowerCaseName));
    return found == headers.end() ? std::string() : found->second;
}

RecordedRequest RecordedRequest::fromJson(const nlohmann::json& record) {
    RecordedRequest request;
    request.method = record.at("method").get<std::string>();
    request.path = record.at("path").get<std::string>();
    request.target = record.at("target").get<std::string>();
    request.query = record.at("query").get<std::string>();
    for (const auto& [name, value] : record.at("headers").items()) {
        request.headers[name] = value.get<std::string>();
    }
    auto body = base64Decode(record.at("bodyBase64").get<std::string>());
    if (!body) {
        throw std::runtime_error("the stand-in recorded a body that is not Base64");
    }
    request.body.assign(body->begin(), body->end());
    // The record counts nanoseconds from the steady clock's epoch, so 1500000000 means 1.5 seconds
    // after it.
    auto timeOf = [](const nlohmann::json& nanoseconds) {
        return std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(nanoseconds.get<std::int64_t>()));
    };
    request.firstByteAt = timeOf(record.at("firstByteAt"));
    // Without this field the optional stays empty, which StandinProcess::waitForAnswered counts as
    // not answered.
    if (auto found = record.find("answerLastByteAt"); found != record.end()) {
        request.answerLastByteAt = timeOf(*found);
    }
    return request;
}

}  // namespace dovra::test
