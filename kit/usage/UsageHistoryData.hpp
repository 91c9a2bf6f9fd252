#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovra {

// One row of a chart or a breakdown. Counts are never below 0.
struct UsageCount {
    std::string key;  // bucket label, feature name or platform name
    std::int64_t chars = 0;
    std::int64_t uses = 0;

    UsageCount() = default;
    UsageCount(std::string key, std::int64_t chars, std::int64_t uses);

    bool operator==(const UsageCount&) const = default;
};

// One period of the account's usage as the service reports it; every default is the empty
// answer.
struct UsageHistoryData {
    std::string view;
    std::string start;  // first day, yyyy-MM-dd
    std::string end;    // as the service sent it
    std::vector<UsageCount> buckets;
    std::int64_t totalChars = 0;
    std::int64_t totalUses = 0;
    std::int64_t previousChars = 0;
    std::int64_t previousUses = 0;
    std::vector<UsageCount> byFeature;
    std::vector<UsageCount> byPlatform;
    std::optional<int> peakHour;     // 0...23
    std::optional<int> peakWeekday;  // 0...6
    std::int64_t activeDays = 0;     // at most 100,000
    std::int64_t streakDays = 0;     // at most 100,000
    std::int64_t averagePerActiveDay = 0;
    std::int64_t since = 0;

    bool isEmpty() const { return totalChars <= 0 && totalUses <= 0; }
    // The largest bucket's characters, 0 without buckets.
    std::int64_t maxBucketChars() const;

    bool operator==(const UsageHistoryData&) const = default;
};

// Why a usage answer was not taken: malformed (`invalid` with a code), or about another period
// (`otherPeriod` with the answer's first day).
class UsageHistoryError : public std::runtime_error {
public:
    enum class Kind { invalid, otherPeriod };

    static UsageHistoryError invalid(std::string code);
    static UsageHistoryError otherPeriod(std::string serverStart);

    Kind kind() const { return kind_; }
    // The code, or the answer's first day.
    const std::string& payload() const { return payload_; }

    bool operator==(const UsageHistoryError& other) const {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    UsageHistoryError(Kind kind, std::string payload);

    Kind kind_;
    std::string payload_;
};

}  // namespace dovra
