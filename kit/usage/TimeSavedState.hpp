#pragma once

#include "foundation/Json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovra {

// This installation's record of time saved for one account, as "time-saved.sealed" holds it.
// `localActive - ackActive` (and likewise for manual) is what the service has not acknowledged.
struct TimeSavedState {
    static constexpr std::int64_t freshVersion = 3;

    std::int64_t version = freshVersion;  // kept as read, never compared
    std::string device;                   // this installation's id for the account
    std::int64_t localActive = 0;
    std::int64_t localManual = 0;
    std::int64_t serverActive = 0;
    std::int64_t serverManual = 0;
    std::int64_t ackActive = 0;
    std::int64_t ackManual = 0;
    bool synced = false;
    std::vector<std::string> ids;  // dictations already counted, oldest first

    bool operator==(const TimeSavedState&) const = default;

    // Every member under its field's name.
    Json toJson() const;
    // Needs all ten members, in any order, with their types (whole numbers for the totals and
    // the version); throws JsonError otherwise. Totals out of range are clamped into it.
    static TimeSavedState fromJson(const Json& object);
};

// The time saved as shown: the account's totals plus what this device has not had
// acknowledged yet.
struct TimeSavedView {
    bool available = false;  // an answer was applied, or this device counted something
    std::int64_t voiceSeconds = 0;
    std::int64_t savedSeconds = 0;  // manual time less active time, never below 0
    bool isStale = false;           // holds unacknowledged amounts, or the last sync failed

    bool operator==(const TimeSavedView&) const = default;
};

}  // namespace dovra
