#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "StandinRequest.hpp"

namespace dovra::standin {

// The requests the stand-in received (kept only while the control interface is on), so a test
// can check byte for byte what the client sent.
class RequestLog {
public:
    void record(const StandinRequest& request);
    // The requests to `path` (all when empty) in arrival order, as a JSON array of
    // {"method", "path", "target", "query", "headers", "body" (when UTF-8), "bodyBase64"}.
    nlohmann::json list(const std::string& path) const;
    // Waits until at least `count` requests to `path` arrived, the deadline passed or the log
    // was shut down; then lists them.
    nlohmann::json waitFor(const std::string& path, std::size_t count,
                           std::chrono::steady_clock::time_point deadline);
    void clear();
    void shutdown();

private:
    std::size_t countLocked(const std::string& path) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StandinRequest> requests_;
    bool shutDown_ = false;
};

}  // namespace dovra::standin
