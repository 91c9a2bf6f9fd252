/*
 * Checks how answers about usage are decoded, matched to the asked period and requested again. The
 * first tests hand JSON straight to the static functions, where decode repairs or refuses fields
 * and the three-argument load also compares start and bucket count. The retry tests run a whole
 * load on a second thread against a fake source while the test thread moves a fake clock, so the
 * delays cost no real time. The source counts its requests, which shows whether the load asked
 * again.
 */
#include "foundation/CancellationError.hpp"
#include "foundation/FakeClock.hpp"
#include "platform/APIError.hpp"
#include "usage/UsageHistoryLoader.hpp"
#include "usage/UsageHistorySource.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovra {
namespace {

using namespace std::chrono_literals;

// How decoding an answer ends: the data's fields that the case names, or the error.
std::string failureOf(const Json& answer) {
    // An empty result stands for success, so the accepted cases below carry an empty code. An
    // exception of another type is not caught and fails the test.
    try {
        UsageHistoryLoader::decode(answer);
        return "";
    } catch (const UsageHistoryError& error) {
        return error.payload();
    }
}

Json buckets(std::size_t count, const Json& each = Json{{"chars", 1}, {"uses", 1}}) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(each);
    return list;
}

TEST(UsageHistoryLoaderTest, RefusesMalformedAnswersWithTheirCode) {
    struct Case {
        const char* name;
        Json answer;
        const char* code;
    };
    // The bucket limit is tested on both sides: 400 decode, 401 do not. A count of 1.5e12 is
    // refused, while 1e12 passes in the next test. The code names the field, not its place, so a
    // bad chars gives invalid_chars in a bucket, in the total and in a feature row.
    const std::vector<Case> cases = {
        {"Empty", Json::object(), "buckets"},
        {"BucketsNotAList", {{"buckets", Json::object()}}, "buckets"},
        {"FourHundredBuckets", {{"buckets", buckets(400)}}, ""},
        {"TooManyBuckets", {{"buckets", buckets(401)}}, "too_many_buckets"},
        {"BucketNotAnObject", {{"buckets", Json::array({Json::object(), 3})}}, "bucket"},
        {"CharsAsText", {{"buckets", buckets(1, {{"chars", "12"}})}}, "invalid_chars"},
        {"UsesTrue", {{"buckets", buckets(1, {{"uses", true}})}}, "invalid_uses"},
        {"CharsTooLarge", {{"buckets", buckets(1, {{"chars", 1.5e12}})}}, "invalid_chars"},
        {"CharsAList", {{"buckets", buckets(1, {{"chars", Json::array()}})}}, "invalid_chars"},
        {"TotalOfText", {{"buckets", Json::array()}, {"total", {{"chars", "9"}}}}, "invalid_chars"},
        {"ActiveDaysText",
         {{"buckets", Json::array()}, {"insights", {{"activeDays", "3"}}}},
         "invalid_activeDays"},
        {"SinceFalse", {{"buckets", Json::array()}, {"since", false}}, "invalid_since"},
        {"FeatureRowCharsText",
         {{"buckets", Json::array()},
          {"byFeature", Json::array({{{"feature", "polish"}, {"chars", "1"}}})}},
         "invalid_chars"},
        // "since" is read at the top only.
        {"SinceInInsightsIgnored",
         {{"buckets", Json::array()}, {"insights", {{"since", "x"}}}},
         ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf(c.answer), c.code) << c.name;
    }
}

TEST(UsageHistoryLoaderTest, ReadsCountsRowsAndInsightsByTheirRules) {
    const Json answer = Json::parse(R"({
        "view": "week", "start": 20240304, "end": true,
        "buckets": [
            {"label": "Mon", "chars": null, "uses": -5},
            {"chars": 12.9, "uses": 1e12},
            {"label": 7, "chars": 0, "uses": 0},
            {"label": false, "chars": 3}
        ],
        "previous": {"chars": 40, "uses": 4},
        "byFeature": [
            {"feature": "polish", "chars": 5, "uses": 1},
            {"feature": "dictation", "chars": 9, "uses": 2},
            {"chars": 5, "uses": 3},
            {"feature": "meeting", "chars": 0, "uses": 0},
            "skipped",
            {"feature": 4, "chars": 1, "uses": 0}
        ],
        "byPlatform": {"mac": 1},
        "insights": {"peakHour": 23, "peakWeekday": 7, "activeDays": 250000, "streakDays": 3,
                     "averagePerActiveDay": 8, "since": 99},
        "since": 1700000000
    })");
    // This answer is odd in many places yet decodes. A null or negative count becomes 0, 12.9 is
    // cut to 12, and a numeric start becomes text while a boolean end becomes empty. A bucket
    // without a usable label takes its index, so the second is "1" and the fourth "3".
    const UsageHistoryData data = UsageHistoryLoader::decode(answer);
    EXPECT_EQ(data.view, "week");
    EXPECT_EQ(data.start, "20240304");
    EXPECT_EQ(data.end, "");
    EXPECT_EQ(data.buckets,
              (std::vector<UsageCount>{
                  {"Mon", 0, 0}, {"1", 12, 1'000'000'000'000}, {"7", 0, 0}, {"3", 3, 0}}));
    // The repaired counts are added up: 0 + 12 + 0 + 3 = 15.
    EXPECT_EQ(data.totalChars, 15) << "the buckets' sum without a total";
    EXPECT_EQ(data.totalUses, 1'000'000'000'000);
    EXPECT_EQ(data.previousChars, 40);
    // Rows are sorted by chars, largest first. A row with both counts at 0 and an entry that is
    // not an object are dropped, a missing name becomes "unknown", and the number 4 becomes "4".
    EXPECT_EQ(data.byFeature,
              (std::vector<UsageCount>{
                  {"dictation", 9, 2}, {"polish", 5, 1}, {"unknown", 5, 3}, {"4", 1, 0}}));
    EXPECT_TRUE(data.byPlatform.empty());
    EXPECT_EQ(data.peakHour, 23);
    // A peak out of range is dropped, because the nearest valid weekday would be a wrong one. A
    // day count is cut to its limit instead, 250000 to 100000.
    EXPECT_EQ(data.peakWeekday, std::nullopt);
    EXPECT_EQ(data.activeDays, 100'000);
    EXPECT_EQ(data.streakDays, 3);
    EXPECT_EQ(data.averagePerActiveDay, 8);
    EXPECT_EQ(data.since, 1'700'000'000);
    EXPECT_EQ(data.maxBucketChars(), 12);
    EXPECT_FALSE(data.isEmpty());
    EXPECT_TRUE(UsageHistoryData{}.isEmpty());

    // A peak must be a whole number in range: 23.5 is not rounded, 24 is not moved to 23, and true
    // does not count as 1. The null pointer below gives the same empty result.
    for (const Json& peak :
         {Json(23.5), Json(24), Json(-1), Json(true), Json("5"), Json(nullptr)}) {
        EXPECT_EQ(UsageHistoryLoader::integer(&peak, 0, 23), std::nullopt) << peak.dump();
    }
    EXPECT_EQ(UsageHistoryLoader::integer(nullptr, 0, 23), std::nullopt);
}

TEST(UsageHistoryLoaderTest, ChecksThePeriodAndTheBucketCount) {
    const LocalDay sunday(2024, 3, 10);
    const std::string start = UsagePeriods::start(UsageView::week, sunday).text();
    EXPECT_EQ(start, "2024-03-04");
    EXPECT_EQ(UsageHistoryLoader::query(UsageView::week, sunday.text(), -540),
              "view=week&offset=-540&anchor=2024-03-10");
    EXPECT_EQ(UsageHistoryLoader::query(UsageView::week, "2024-03-15", -540),
              "view=week&offset=-540&anchor=2024-03-15");
    // A byte that is not valid UTF-8 empties the whole anchor, while the valid text in the next
    // check is percent-encoded.
    EXPECT_EQ(UsageHistoryLoader::query(UsageView::day, "a b/\xff", 300),
              "view=day&offset=300&anchor=");
    EXPECT_EQ(UsageHistoryLoader::query(UsageView::year, "a b/", 0),
              "view=year&offset=0&anchor=a%20b%2F");

    const auto outcome = [](const Json& answer, const std::string& expected, std::int64_t count) {
        try {
            UsageHistoryLoader::load(answer, expected, count);
            return std::string("ok");
        } catch (const UsageHistoryError& error) {
            return std::string(error.kind() == UsageHistoryError::Kind::invalid ? "invalid "
                                                                                : "other ") +
                   error.payload();
        }
    };
    // An empty or missing start passes the period check, and the answer's own view is not
    // compared. A different start is an error of the other kind, with the start that came back as
    // its payload.
    EXPECT_EQ(outcome({{"start", start}, {"buckets", buckets(7)}}, start, 7), "ok");
    EXPECT_EQ(outcome({{"start", ""}, {"buckets", buckets(7)}}, start, 7), "ok");
    EXPECT_EQ(outcome({{"buckets", buckets(7)}, {"view", "day"}}, start, 7), "ok");
    EXPECT_EQ(outcome({{"start", "2024-02-26"}, {"buckets", buckets(7)}}, start, 7),
              "other 2024-02-26");
    const std::int64_t february = UsagePeriods::bucketCount(UsageView::month, 2024, 2);
    EXPECT_EQ(outcome({{"buckets", buckets(28)}}, "2024-02-01", february), "invalid bucket_count");
    EXPECT_EQ(outcome({{"buckets", buckets(30)}}, "2024-02-01", february), "invalid bucket_count");
    EXPECT_EQ(outcome({{"buckets", buckets(29)}}, "2024-02-01", february), "ok");
    EXPECT_EQ(UsageHistoryError::otherPeriod("x"), UsageHistoryError::otherPeriod("x"));
    EXPECT_FALSE(UsageHistoryError::otherPeriod("x") == UsageHistoryError::invalid("x"));
}

// Answers every request with a week that starts on `start`.
class WeekSource final : public UsageHistorySource {
public:
    explicit WeekSource(std::string start) : start_(std::move(start)) {}

    Json usageHistory(UsageView view, const std::string& anchor, std::int64_t offset,
                      std::stop_token) override {
        ++requests;
        std::lock_guard guard(lock_);
        asked.push_back(std::string(toString(view)) + " " + anchor + " " + std::to_string(offset));
        return {{"start", start_}, {"buckets", buckets(7)}};
    }

    std::atomic<int> requests{0};
    std::vector<std::string> asked;

private:
    std::string start_;
    std::mutex lock_;
};

class UsageHistoryRetryTest : public ::testing::Test {
protected:
    static constexpr auto kDelay = 2'000'000'000ns;
    // A Friday, so the current week starts on Monday 2024-03-11.
    const LocalDay today_{2024, 3, 15};
    FakeClock clock_;

    // Loads on a thread of its own; `waits` times, lets virtual time pass the delay once the
    // load waits. Stops the load at `stopAfterWaits` waits.
    std::optional<UsageHistoryData> loadWith(UsageHistorySource& source, const LocalDay& anchor,
                                             int waits, std::optional<int> stopAt = std::nullopt) {
        std::optional<UsageHistoryData> result;
        std::stop_source stop;
        // A stop at 0 must come before the thread starts, or the load could send its first request
        // before seeing it.
        if (stopAt == 0) stop.request_stop();
        std::thread loading([&] {
            result = UsageHistoryLoader::load(source, UsageView::week, anchor, today_, -540, kDelay,
                                              clock_, stop.get_token());
        });
        for (int wait = 0; wait < waits; ++wait) {
            // The clock may move only after the load has begun to wait. Moved earlier, the delay
            // would start from the later time and nothing would end it. EXPECT lets a failure
            // still reach the join, since destroying a joinable thread ends the program.
            EXPECT_TRUE(clock_.waitForWaiters(1));
            // Leaves without moving the clock, so the stop alone has to end the wait.
            if (stopAt && *stopAt == wait + 1) {
                stop.request_stop();
                break;
            }
            clock_.advance(kDelay);
        }
        loading.join();
        return result;
    }
};

TEST_F(UsageHistoryRetryTest, AsksAgainOnlyWhileTheServiceIsBehindToday) {
    {
        SCOPED_TRACE("the current week, an earlier answer: four requests, then none");
        WeekSource behind("2024-03-04");
        // The answer starts a week before 2024-03-11, so the load asks again after each of three
        // delays: 1 + 3 = 4 requests. It then gives no data rather than the older week.
        EXPECT_EQ(loadWith(behind, today_, 3), std::nullopt);
        EXPECT_EQ(behind.requests, 4);
        EXPECT_EQ(behind.asked.front(), "week 2024-03-15 -540");
        EXPECT_EQ(clock_.sleepers(), 0u);
    }
    {
        SCOPED_TRACE("a later answer: one request");
        WeekSource ahead("2024-03-18");
        // With 0 waits nobody moves the clock, so a load that slept here would never finish.
        EXPECT_EQ(loadWith(ahead, today_, 0), std::nullopt);
        EXPECT_EQ(ahead.requests, 1);
    }
    {
        SCOPED_TRACE("a past week: one request");
        WeekSource past("2024-02-26");
        // 5 March lies in the week from 2024-03-04. The answer is again one week early, but the
        // asked week does not contain today, so no retry follows.
        EXPECT_EQ(loadWith(past, LocalDay(2024, 3, 5), 0), std::nullopt);
        EXPECT_EQ(past.requests, 1);
    }
    {
        SCOPED_TRACE("the right week at once");
        WeekSource right("2024-03-11");
        const std::optional<UsageHistoryData> data = loadWith(right, today_, 0);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->start, "2024-03-11");
        EXPECT_EQ(right.requests, 1);
    }
}

TEST_F(UsageHistoryRetryTest, ACancelEndsTheLoadWithNoFurtherRequest) {
    WeekSource before("2024-03-04");
    EXPECT_EQ(loadWith(before, today_, 0, 0), std::nullopt);
    EXPECT_EQ(before.requests, 0);

    WeekSource during("2024-03-04");
    // The first delay passes and leads to a second request; the stop in the second wait prevents a
    // third.
    EXPECT_EQ(loadWith(during, today_, 2, 2), std::nullopt);
    EXPECT_EQ(during.requests, 2) << "stopped in its second wait";
}

TEST_F(UsageHistoryRetryTest, AFailedRequestIsNoneAtOnce) {
    // The first call throws an API error, the second a cancellation. Each load must turn its
    // exception into an empty result without a retry, so two loads make two requests.
    class Failing final : public UsageHistorySource {
    public:
        Json usageHistory(UsageView, const std::string&, std::int64_t, std::stop_token) override {
            ++requests;
            if (requests == 1) throw APIError(500, "server_error");
            throw CancellationError();
        }
        int requests = 0;
    };
    Failing failing;
    EXPECT_EQ(loadWith(failing, today_, 0), std::nullopt);
    EXPECT_EQ(loadWith(failing, today_, 0), std::nullopt);
    EXPECT_EQ(failing.requests, 2);
}

}  // namespace
}  // namespace dovra
