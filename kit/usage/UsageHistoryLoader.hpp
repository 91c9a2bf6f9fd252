#pragma once

#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "usage/LocalDay.hpp"
#include "usage/UsageHistoryData.hpp"
#include "usage/UsagePeriods.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

class UsageHistorySource;

// Asks the service for one period of usage and reads its answer strictly.
struct UsageHistoryLoader {
    static constexpr const char* path = "v1/usage/history";
    static constexpr double timeout = 60;
    // The largest magnitude a count may have.
    static constexpr std::int64_t maxValue = 1'000'000'000'000;
    static constexpr int retries = 3;
    static constexpr std::size_t maxBuckets = 400;
    static constexpr std::int64_t maxDays = 100'000;

    // "view=<view>&offset=<minutes>&anchor=<anchor, percent-encoded>".
    static std::string query(UsageView view, std::string_view anchor, std::int64_t offset);
    // Throws UsageHistoryError::invalid with the code of the first fault.
    static UsageHistoryData decode(const Json& answer);
    // decode, then: an answer whose start is not empty and not `expectedStart` throws
    // otherPeriod; a bucket count other than `expectedBuckets` throws invalid "bucket_count".
    static UsageHistoryData load(const Json& answer, const std::string& expectedStart,
                                 std::int64_t expectedBuckets);
    // Asks `source` for the period of `anchor`, and asks again after `retryDelay` (on `clock`,
    // up to `retries` times) while the period holds `today` and the service answers an earlier
    // one. Blocks. Any failure, a stop included, is none; never throws.
    static std::optional<UsageHistoryData> load(UsageHistorySource& source, UsageView view,
                                                const LocalDay& anchor, const LocalDay& today,
                                                std::int64_t offset,
                                                std::chrono::nanoseconds retryDelay,
                                                const Clock& clock, std::stop_token stop);

    // The count `key` of `object`: 0 when absent or null, a number truncated toward zero (0
    // when negative); throws invalid "invalid_<key>" for anything else or beyond maxValue.
    static std::int64_t number(const Json& object, std::string_view key);
    // A whole number within [low, high], else none (an absent value too).
    static std::optional<int> integer(const Json* value, int low, int high);
    // Rows named by `naming`, without those of no characters and no uses, largest characters
    // first (ties kept in order). Not an array gives none.
    static std::vector<UsageCount> rows(const Json* value, std::string_view naming);
};

}  // namespace dovra
