/*
 * Fetches one period of usage through the API client, taking the path, query and time limit from
 * UsageHistoryLoader so that they are defined in one place. Failures are not caught here.
 */
#include "usage/UsageHistorySource.hpp"

#include "service/DovraAPI.hpp"
#include "usage/UsageHistoryLoader.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace dovra {

DovraAPIUsageHistorySource::DovraAPIUsageHistorySource(std::shared_ptr<DovraAPI> api)
    : api_(std::move(api)) {}

Json DovraAPIUsageHistorySource::usageHistory(UsageView view, const std::string& anchor,
                                              std::int64_t offset, std::stop_token stop) {
    return api_->getJSON(UsageHistoryLoader::path, UsageHistoryLoader::query(view, anchor, offset),
                         UsageHistoryLoader::timeout, std::move(stop));
}

}  // namespace dovra
