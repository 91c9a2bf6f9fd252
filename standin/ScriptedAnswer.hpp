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
    // One piece of a chunked answer, sent after its delay, or once released when held.
    struct Chunk {
        std::string data;
        std::chrono::milliseconds delay{0};
        bool hold = false;
    };

    std::optional<std::string> method;  // any method when absent
    std::string path;
    int times = 1;  // how many requests it answers; 0 = until cleared
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When not empty, the body goes out in these pieces with chunked transfer encoding.
    std::vector<Chunk> chunks;
    std::chrono::milliseconds delay{0};
    // Closes the connection instead of answering: with no answer at all when the body is
    // empty, after the status, the headers and the first half of the body when there is one,
    // after the last chunk (no end of the chunked body) when there are chunks.
    bool cut = false;
    bool hold = false;  // waits for a release, the client leaving, or the server stopping
    // The body goes out again and again, chunked, until the client leaves or the server stops:
    // an answer that never ends. A missing body repeats blanks.
    bool endless = false;
    // "then": "serve": the built-in handling answers the request as it arrives, and its answer
    // goes out after the delay or hold (or the connection is cut instead, with `cut`). The
    // request's effects land in arrival order while the answers can be made to arrive in any
    // order. Status, body, chunks and headers may not be given with it.
    bool serve = false;

    // From the control interface's JSON: {"method", "path", "times", "status", "body" |
    // "bodyBase64" | "json" | "chunks", "contentType", "headers", "delayMs", "cut", "hold",
    // "endless", "then"}, where "chunks" is a list of {"data" | "dataBase64", "delayMs", "hold"}.
    // Throws std::invalid_argument naming the field at fault.
    static ScriptedAnswer fromJson(const nlohmann::json& script);

    bool matches(const std::string& requestMethod, const std::string& requestPath) const;
};

}  // namespace dovra::standin
