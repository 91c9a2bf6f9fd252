#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace dovra::standin {

// An answer a test has set up for the next requests to one path, in place of the built-in
// handling: a status, body and headers, and the faults of a real network (a delay, an answer
// that waits until released, a connection cut before or inside the answer).
struct ScriptedAnswer {
    std::optional<std::string> method;  // any method when absent
    std::string path;
    int times = 1;  // how many requests it answers; 0 = until cleared
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    // Closes the connection instead of answering: with no answer at all when the body is
    // empty, else after the status, the headers and the first half of the body.
    bool cut = false;
    bool hold = false;  // waits for a release, the client leaving, or the server stopping

    // From the control interface's JSON: {"method", "path", "times", "status", "body" |
    // "bodyBase64" | "json", "headers", "delayMs", "cut", "hold"}. Throws
    // std::invalid_argument naming the field at fault.
    static ScriptedAnswer fromJson(const nlohmann::json& script);

    bool matches(const std::string& requestMethod, const std::string& requestPath) const;
};

}  // namespace dovra::standin
