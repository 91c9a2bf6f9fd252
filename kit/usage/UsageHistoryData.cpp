/*
 * Clamps usage counts at 0 as they are built, and builds the error for a refused answer with both
 * a readable message and the bare payload that callers compare.
 */
#include "usage/UsageHistoryData.hpp"

#include <algorithm>
#include <utility>

namespace dovra {

UsageCount::UsageCount(std::string name, std::int64_t charCount, std::int64_t useCount)
    : key(std::move(name)),
      chars(std::max<std::int64_t>(charCount, 0)),
      uses(std::max<std::int64_t>(useCount, 0)) {}

std::int64_t UsageHistoryData::maxBucketChars() const {
    std::int64_t most = 0;
    for (const UsageCount& bucket : buckets) most = std::max(most, bucket.chars);
    return most;
}

// The base is built first, so the message copies `payload` before the last initializer moves it
// away.
UsageHistoryError::UsageHistoryError(Kind kind, std::string payload)
    : std::runtime_error(kind == Kind::invalid ? "usage history: invalid answer (" + payload + ")"
                                               : "usage history: the answer is of another period"),
      kind_(kind),
      payload_(std::move(payload)) {}

UsageHistoryError UsageHistoryError::invalid(std::string code) {
    return UsageHistoryError(Kind::invalid, std::move(code));
}

UsageHistoryError UsageHistoryError::otherPeriod(std::string serverStart) {
    return UsageHistoryError(Kind::otherPeriod, std::move(serverStart));
}

}  // namespace dovra
