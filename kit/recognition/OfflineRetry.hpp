#pragma once

#include <string>

#include "foundation/Bytes.hpp"
#include "stores/PendingJob.hpp"

namespace dovra {

// An on-device take kept for a second attempt: its pending job, its AAC audio, and the
// on-device language it was recorded for.
struct OfflineRetry {
    PendingJob job;
    Bytes audio;
    std::string language;

    bool operator==(const OfflineRetry&) const = default;
};

}  // namespace dovra
