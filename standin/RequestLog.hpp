#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "StandinRequest.hpp"

namespace dovra::standin {

// The requests the stand-in received (kept only while the control interface is on), so a test
// can check byte for byte what the client sent, and when each exchange began and ended, so a
// benchmark can time the client against the wire.
class RequestLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Records `request`, whose first byte the server saw at `firstByteAt`; answers the number
    // that answered() takes.
    std::uint64_t record(const StandinRequest& request, TimePoint firstByteAt);
    // The answer to request `number` has gone out to its last byte at `at`. A number the log
    // no longer holds (cleared meanwhile) is ignored.
    void answered(std::uint64_t number, TimePoint at);
    // The requests to `path` (all when empty) in arrival order, as a JSON array of
    // {"method", "path", "target", "query", "headers", "body" (when UTF-8), "bodyBase64",
    // "firstByteAt", "answerLastByteAt" (once answered)}. The times are nanoseconds of the
    // system's monotonic clock (CLOCK_MONOTONIC), which every process on the machine shares.
    nlohmann::json list(const std::string& path) const;
    // Waits until at least `count` requests to `path` arrived (with `answered`: were answered
    // to their last byte), the deadline passed or the log was shut down; then lists them.
    nlohmann::json waitFor(const std::string& path, std::size_t count, TimePoint deadline,
                           bool answered = false);
    void clear();
    void shutdown();

private:
    struct Entry {
        StandinRequest request;
        std::uint64_t number = 0;
        TimePoint firstByteAt;
        std::optional<TimePoint> answerLastByteAt;
    };

    std::size_t countLocked(const std::string& path, bool answered) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::uint64_t nextNumber_ = 1;
    bool shutDown_ = false;
};

}  // namespace dovra::standin
