/*
 * Turns the service's JSON answer into a UsageHistoryData and decides when to ask again. The
 * blocking load calls the source and hands each answer to the other load, which runs decode and
 * then checks the period and the bucket count. Faults travel between them as UsageHistoryError and
 * end in the blocking load as none, except that an answer about an earlier period can lead to
 * another try. The functions share no state; a try starts from nothing but the arguments.
 */
#include "usage/UsageHistoryLoader.hpp"

#include "foundation/CancellationError.hpp"
#include "foundation/Log.hpp"
#include "service/FormEncoding.hpp"
#include "usage/UsageHistorySource.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace dovra {
namespace {

// A text, or the decimal text of a number; "" for anything else.
std::string textOf(const Json* value) {
    if (value == nullptr) return "";
    if (value->is_string()) return value->get<std::string>();
    // is_number_integer is true for unsigned values too, so they are left to the next branch: read
    // as int64, one above 9223372036854775807 would come out negative.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return std::to_string(value->get<std::int64_t>());
    }
    if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
    if (value->is_number_float()) return dumpSorted(jsonNumber(value->get<double>()));
    return "";
}

bool isNumber(const Json* value) { return value != nullptr && value->is_number(); }

// An empty text stays an empty name; "unknown" is for a value that is absent or neither text nor
// number.
std::string nameOf(const Json& row, std::string_view naming) {
    const Json* value = findMember(row, naming);
    if (value != nullptr && (value->is_string() || value->is_number())) return textOf(value);
    return "unknown";
}

}  // namespace

std::string UsageHistoryLoader::query(UsageView view, std::string_view anchor,
                                      std::int64_t offset) {
    // The anchor is the one free text here, so it alone is encoded; the offset is digits with at
    // most a leading minus, as in "offset=-120".
    return std::string("view=") + toString(view) + "&offset=" + std::to_string(offset) +
           "&anchor=" + percentEncodeUnreserved(anchor);
}

std::int64_t UsageHistoryLoader::number(const Json& object, std::string_view key) {
    const Json* value = findMember(object, key);
    if (value == nullptr || value->is_null()) return 0;
    if (value->is_number()) {
        // The range is checked before the cast, because converting a double that int64 cannot hold
        // is undefined. Every whole number up to maxValue is exact in a double. So 12.9 gives 12
        // and -3 gives 0, while 2e12 and -2e12 both throw.
        const double number = value->get<double>();
        if (std::isfinite(number) && std::fabs(number) <= static_cast<double>(maxValue)) {
            return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(number)));
        }
    }
    throw UsageHistoryError::invalid("invalid_" + std::string(key));
}

// Unlike number, a bad value is no error and costs only this one figure. For an hour (0 to 23),
// 13.0 gives 13, while 13.5 and 24 give none. The range test also keeps infinities away from the
// cast.
std::optional<int> UsageHistoryLoader::integer(const Json* value, int low, int high) {
    if (!isNumber(value)) return std::nullopt;
    const double number = value->get<double>();
    if (std::isnan(number) || number < low || number > high || number != std::trunc(number)) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

std::vector<UsageCount> UsageHistoryLoader::rows(const Json* value, std::string_view naming) {
    std::vector<UsageCount> result;
    if (value == nullptr || !value->is_array()) return result;
    for (const Json& row : *value) {
        // A row that is no object is skipped, but a malformed count inside an object still throws
        // from number and refuses the whole answer.
        if (!row.is_object()) continue;
        UsageCount count(nameOf(row, naming), number(row, "chars"), number(row, "uses"));
        // Tested after truncation and clamping, so a row of 0.4 characters and -2 uses is dropped
        // as well.
        if (count.chars == 0 && count.uses == 0) continue;
        result.push_back(std::move(count));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const UsageCount& a, const UsageCount& b) { return a.chars > b.chars; });
    return result;
}

UsageHistoryData UsageHistoryLoader::decode(const Json& answer) {
    UsageHistoryData data;
    data.view = textOf(findMember(answer, "view"));
    data.start = textOf(findMember(answer, "start"));
    data.end = textOf(findMember(answer, "end"));

    const Json* buckets = findMember(answer, "buckets");
    if (buckets == nullptr || !buckets->is_array()) throw UsageHistoryError::invalid("buckets");
    // Checked before the loop, which bounds both the work and the sums below.
    if (buckets->size() > maxBuckets) throw UsageHistoryError::invalid("too_many_buckets");
    std::int64_t sumChars = 0;
    std::int64_t sumUses = 0;
    for (std::size_t i = 0; i < buckets->size(); ++i) {
        const Json& bucket = (*buckets)[i];
        if (!bucket.is_object()) throw UsageHistoryError::invalid("bucket");
        // A bucket without a usable label is named by its position from 0, so the fourth becomes
        // "3". Buckets keep the order of the answer and empty ones stay, since load compares their
        // number.
        const Json* label = findMember(bucket, "label");
        std::string key = label != nullptr && (label->is_string() || label->is_number())
                              ? textOf(label)
                              : std::to_string(i);
        UsageCount count(std::move(key), number(bucket, "chars"), number(bucket, "uses"));
        // Cannot overflow: 400 buckets of at most 10^12 each add up to 4 * 10^14.
        sumChars += count.chars;
        sumUses += count.uses;
        data.buckets.push_back(std::move(count));
    }

    // A total object wins over the sums even when it lacks a count, which then reads as 0; the
    // sums stand in only when there is no such object.
    if (const Json* total = findMember(answer, "total"); total != nullptr && total->is_object()) {
        data.totalChars = number(*total, "chars");
        data.totalUses = number(*total, "uses");
    } else {
        data.totalChars = sumChars;
        data.totalUses = sumUses;
    }
    if (const Json* previous = findMember(answer, "previous");
        previous != nullptr && previous->is_object()) {
        data.previousChars = number(*previous, "chars");
        data.previousUses = number(*previous, "uses");
    }
    data.byFeature = rows(findMember(answer, "byFeature"), "feature");
    data.byPlatform = rows(findMember(answer, "byPlatform"), "platform");
    if (const Json* insights = findMember(answer, "insights");
        insights != nullptr && insights->is_object()) {
        data.peakHour = integer(findMember(*insights, "peakHour"), 0, 23);
        data.peakWeekday = integer(findMember(*insights, "peakWeekday"), 0, 6);
        data.activeDays = std::min(number(*insights, "activeDays"), maxDays);
        data.streakDays = std::min(number(*insights, "streakDays"), maxDays);
        data.averagePerActiveDay = number(*insights, "averagePerActiveDay");
    }
    data.since = number(answer, "since");
    return data;
}

UsageHistoryData UsageHistoryLoader::load(const Json& answer, const std::string& expectedStart,
                                          std::int64_t expectedBuckets) {
    UsageHistoryData data = decode(answer);
    // Comes before the bucket count because an earlier period may have another number of buckets,
    // and a "bucket_count" error would end the tries instead of leading to a new one. An empty
    // start passes unchecked.
    if (!data.start.empty() && data.start != expectedStart) {
        throw UsageHistoryError::otherPeriod(data.start);
    }
    if (static_cast<std::int64_t>(data.buckets.size()) != expectedBuckets) {
        throw UsageHistoryError::invalid("bucket_count");
    }
    return data;
}

std::optional<UsageHistoryData> UsageHistoryLoader::load(UsageHistorySource& source, UsageView view,
                                                         const LocalDay& anchor,
                                                         const LocalDay& today, std::int64_t offset,
                                                         std::chrono::nanoseconds retryDelay,
                                                         const Clock& clock, std::stop_token stop) {
    // Worked out once, so every try is held against the same period even if the day changes during
    // the waits.
    const std::string expectedStart = UsagePeriods::start(view, anchor).text();
    const std::int64_t expectedBuckets = UsagePeriods::bucketCount(view, anchor.year, anchor.month);
    const bool current = UsagePeriods::contains(view, anchor, today);
    const std::string anchorText = anchor.text();
    // With retries at 3, attempts run from 0 to 3: at most four requests with three waits between
    // them.
    for (int attempt = 0;; ++attempt) {
        // Also catches a stop that came during the wait below, whose result is dropped, before
        // another request goes out.
        if (stop.stop_requested()) return std::nullopt;
        std::optional<std::string> earlierStart;
        try {
            const Json answer = source.usageHistory(view, anchorText, offset, stop);
            return load(answer, expectedStart, expectedBuckets);
        } catch (const UsageHistoryError& error) {
            // Days as yyyy-MM-dd sort as text in date order: "2024-02-29" is before "2024-03-01".
            // A later start is not worth waiting for and is treated like any other fault.
            if (error.kind() == UsageHistoryError::Kind::otherPeriod &&
                error.payload() < expectedStart) {
                earlierStart = error.payload();
            } else {
                log::info("usage history: {}", error.what());
            }
        } catch (const CancellationError&) {
            // A stop is expected, so it ends the load without the log line that the handler below
            // writes.
            return std::nullopt;
        } catch (...) {
            log::info("usage history: the request failed: {}", log::currentFailure());
            return std::nullopt;
        }
        // Only the period that holds today is asked again: the service may not have rolled
        // over to the user's day yet.
        if (!earlierStart || !current || attempt == retries) return std::nullopt;
        (void)clock.trySleepFor(std::chrono::duration_cast<Clock::Duration>(retryDelay), stop);
    }
}

}  // namespace dovra
