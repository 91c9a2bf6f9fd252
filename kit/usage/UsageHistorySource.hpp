#pragma once

#include "foundation/Json.hpp"
#include "usage/UsagePeriods.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace dovra {

class DovraAPI;

// Where the usage history comes from.
class UsageHistorySource {
public:
    virtual ~UsageHistorySource() = default;
    // The answer's JSON object for one period: `anchor` is a day as yyyy-MM-dd, `offset` the
    // minutes west of UTC. Blocks; its failures (APIError, CancellationError) reach the caller.
    virtual Json usageHistory(UsageView view, const std::string& anchor, std::int64_t offset,
                              std::stop_token stop) = 0;
};

// The service as the source: GET "v1/usage/history" with UsageHistoryLoader::query, 60 s.
class DovraAPIUsageHistorySource final : public UsageHistorySource {
public:
    explicit DovraAPIUsageHistorySource(std::shared_ptr<DovraAPI> api);

    Json usageHistory(UsageView view, const std::string& anchor, std::int64_t offset,
                      std::stop_token stop) override;

private:
    std::shared_ptr<DovraAPI> api_;
};

}  // namespace dovra
