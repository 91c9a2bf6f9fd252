#pragma once

#include "foundation/Json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dovra {

// What the service's status answer says about the account's sync.
struct ServerSyncStatus {
    // Where the answer is asked for.
    static constexpr const char* path = "v1/sync/status";

    std::vector<std::string> consentScopes;  // consented across all the account's devices
    std::int64_t epoch = 0;
    std::int64_t maxOps = 8;  // the most ops one push may carry, at least 1
    bool audioAvailable = false;
    std::int64_t audioUsedBytes = 0;
    std::int64_t audioLimitBytes = 0;
    std::int64_t audioKeepDays = 30;

    bool operator==(const ServerSyncStatus&) const = default;

    // A member of another JSON type counts as missing and gives the default above.
    static ServerSyncStatus parse(const Json& answer);
};

}  // namespace dovra
