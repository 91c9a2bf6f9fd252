#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace dovra {

// Bytes of the request body sent so far, of all to send.
struct ProgressUpload {
    std::int64_t sent = 0;
    std::int64_t total = 0;
    bool operator==(const ProgressUpload&) const = default;
};

// A stage the service reached; index and total are 0 unless the stage runs in steps.
struct ProgressStage {
    std::string name;
    std::int64_t index = 0;
    std::int64_t total = 0;
    bool operator==(const ProgressStage&) const = default;
};

// Live text of a take while the service works; raw when not polished yet.
struct ProgressLive {
    std::string text;
    bool raw = false;
    bool operator==(const ProgressLive&) const = default;
};

using ProgressEvent = std::variant<ProgressUpload, ProgressStage, ProgressLive>;

// Receives the events of one request; must be safe to call from any thread.
using ProgressHandler = std::function<void(const ProgressEvent&)>;

}  // namespace dovra
