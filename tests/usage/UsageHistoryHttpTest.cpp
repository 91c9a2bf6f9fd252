#include "UsageHttpSupport.hpp"

#include "foundation/Text.hpp"
#include "service/DovraVoiceCalls.hpp"
#include "service/VoiceOptions.hpp"
#include "usage/LocalDay.hpp"
#include "usage/TimeZone.hpp"
#include "usage/UsageHistoryLoader.hpp"
#include "usage/UsageHistorySource.hpp"
#include "usage/UsagePeriods.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

struct Event {
    Date at;
    std::int64_t chars;
    const char* feature;
    const char* platform;
    const char* account = "token:token";
};

// Counts whole days since the epoch plus hours, with no local time zone involved, so the result
// does not depend on the machine's own zone.
Date utc(int y, unsigned m, unsigned d, int hour) {
    const std::chrono::sys_seconds time =
        std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hour};
    return Date::fromSecondsSince1970(static_cast<double>(time.time_since_epoch().count()));
}

class UsageHistoryHttpTest : public UsageHttpTest {
protected:
    void seed(const std::vector<Event>& events) {
        json list = json::array();
        for (const Event& e : events) {
            list.push_back({{"account", e.account},
                            {"timeMs", e.at.millisecondsSince1970()},
                            {"feature", e.feature},
                            {"platform", e.platform},
                            {"chars", e.chars}});
        }
        standin().setStateDocument("usageEvents", list);
    }

    // The offset is the number of minutes to add to local time to reach UTC: 300 for Bogota, -540
    // for Tokyo.
    std::optional<UsageHistoryData> load(UsageView view, const LocalDay& anchor,
                                         std::int64_t offset) {
        DovraAPIUsageHistorySource source(api_);
        return UsageHistoryLoader::load(source, view, anchor, anchor, offset, 2s, *clock_, {});
    }
};

TEST_F(UsageHistoryHttpTest, TheStandInsWeekAgreesWithOurPeriodsInBothOffsets) {
    const std::vector<Event> events = {
        {utc(2024, 3, 10, 3), 100, "dictation", "mac"},
        {utc(2024, 3, 10, 20), 20, "polish", "windows"},
        {utc(2024, 3, 3, 20), 7, "dictation", "mac"},
        {utc(2024, 3, 6, 12), 50, "meeting", "mac"},
        {utc(2024, 3, 6, 12), 999, "dictation", "mac", "token:someone-else"},
    };
    seed(events);
    const LocalDay sunday(2024, 3, 10);
    struct Offset {
        const char* zone;
        std::int64_t minutes;
        std::vector<std::int64_t> chars;  // the week's days, Monday first
        std::int64_t previous;
    };
    for (const Offset& o :
         std::vector<Offset>{{"America/Bogota", 300, {0, 0, 50, 0, 0, 100, 20}, 7},
                             {"Asia/Tokyo", -540, {7, 0, 50, 0, 0, 0, 100}, 0}}) {
        SCOPED_TRACE(o.zone);
        const TimeZone zone = TimeZone::named(o.zone);
        ASSERT_EQ(UsagePeriods::offsetMinutes(zone, sunday.startDate(zone)), o.minutes);
        const std::optional<UsageHistoryData> data = load(UsageView::week, sunday, o.minutes);
        ASSERT_TRUE(data);
        EXPECT_EQ(standin().requests(kHistory).back().target,
                  std::string(kHistory) + "?view=week&offset=" + std::to_string(o.minutes) +
                      "&anchor=2024-03-10");

        // Our own placing of the same events.
        std::vector<std::int64_t> expected(7, 0);
        std::int64_t previous = 0;
        for (const Event& e : events) {
            if (std::string(e.account) != kAccount) continue;
            const LocalDay day = LocalDay::of(e.at, zone);
            // Seven days back from the anchor is 3 March, so the second branch covers 26 February
            // to 3 March. An event in neither week is dropped.
            if (auto bucket = UsagePeriods::bucketIndex(UsageView::week, sunday, day, 0)) {
                expected[static_cast<std::size_t>(*bucket)] += e.chars;
            } else if (UsagePeriods::contains(UsageView::week, sunday.addingDays(-7), day)) {
                previous += e.chars;
            }
        }
        EXPECT_EQ(expected, o.chars);
        EXPECT_EQ(previous, o.previous);

        std::vector<std::int64_t> answered;
        for (const UsageCount& bucket : data->buckets) answered.push_back(bucket.chars);
        EXPECT_EQ(answered, expected);
        EXPECT_EQ(data->buckets.front().key, "2024-03-04");
        EXPECT_EQ(data->view, "week");
        EXPECT_EQ(data->start, "2024-03-04");
        // The end is exclusive: it is the Monday after the last bucket.
        EXPECT_EQ(data->end, "2024-03-11");
        EXPECT_EQ(data->previousChars, o.previous);
        // This is the account's earliest event, even where it lies before the week shown, as in
        // Bogota.
        EXPECT_EQ(data->since, static_cast<std::int64_t>(utc(2024, 3, 3, 20).secondsSince1970()));
    }

    const std::optional<UsageHistoryData> west = load(UsageView::week, sunday, 300);
    ASSERT_TRUE(west);
    // 100 + 20 + 50; the 7 of the week before is not part of it.
    EXPECT_EQ(west->totalChars, 170);
    EXPECT_EQ(west->totalUses, 3);
    EXPECT_EQ(west->byFeature, (std::vector<UsageCount>{
                                   {"dictation", 100, 1}, {"meeting", 50, 1}, {"polish", 20, 1}}));
    EXPECT_EQ(west->byPlatform, (std::vector<UsageCount>{{"mac", 150, 2}, {"windows", 20, 1}}));
    EXPECT_EQ(west->peakHour, 22) << "03:00 UTC is 22:00 the evening before";
    // Weekdays count from Monday as 0.
    EXPECT_EQ(west->peakWeekday, 5) << "a Saturday";
    EXPECT_EQ(west->activeDays, 3);
    // Saturday and Sunday run together up to the anchor; Wednesday stands apart.
    EXPECT_EQ(west->streakDays, 2);
    // 170 / 3 is 56.67, cut down to 56.
    EXPECT_EQ(west->averagePerActiveDay, 56);

    // A month without events still has a bucket for each of its 28 days, while the peak hour is
    // absent and not 0, which would read as midnight.
    const std::optional<UsageHistoryData> empty = load(UsageView::month, LocalDay(2023, 2, 1), 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->buckets.size(), 28u);
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(empty->peakHour, std::nullopt);
}

TEST_F(UsageHistoryHttpTest, TheStandInRefusesQueriesItCannotAnswer) {
    struct Case {
        const char* query;
        const char* outcome;
    };
    // The offset limits are inclusive, 840 minutes or 14 hours either way. 29 February is accepted
    // for 2024, a leap year, and refused for 2023. The month needs both its digits, and leaving
    // out the view, the offset or the anchor is refused.
    for (const Case& c : std::vector<Case>{
             {"view=day&offset=0&anchor=2024-02-29", "ok"},
             {"view=year&offset=840&anchor=2024-02-29", "ok"},
             {"view=day&offset=-840&anchor=2024-02-29", "ok"},
             {"view=fortnight&offset=0&anchor=2024-03-10", "400 invalid_request"},
             {"offset=0&anchor=2024-03-10", "400 invalid_request"},
             {"view=day&offset=0&anchor=2023-02-29", "400 invalid_request"},
             {"view=day&offset=0&anchor=2024-3-10", "400 invalid_request"},
             {"view=day&offset=0", "400 invalid_request"},
             {"view=day&offset=841&anchor=2024-03-10", "400 invalid_request"},
             {"view=day&offset=-841&anchor=2024-03-10", "400 invalid_request"},
             {"view=day&offset=1.5&anchor=2024-03-10", "400 invalid_request"},
             {"view=day&anchor=2024-03-10", "400 invalid_request"},
         }) {
        EXPECT_EQ(outcomeOf([&] { api_->getJSON("v1/usage/history", c.query, 60, {}); }), c.outcome)
            << c.query;
    }
}

// Finished work is counted by the Unicode scalars of the text returned, not by the text sent in.
// Repeating the polish under the same id gives the same text and no second event, and the blank
// text fails and leaves none, so four calls yield two events.
TEST_F(UsageHistoryHttpTest, TheStandInCountsItsOwnFinishedRequestsOnce) {
    standin().setStateDocument("voice", {{"nextTexts", {"hello there"}}});
    DovraVoiceCalls calls(api_);
    VoiceOptions options;
    options.strength = 3;
    options.style = "standard";
    options.languages = {"en-US"};
    const std::string dictated = calls.finishBasic(Bytes{1, 2, 3}, options, "v1.1.a", {});
    const std::string polished = calls.polish("caf\u00e9 time", options, "v1.2.b", {});
    EXPECT_EQ(calls.polish("caf\u00e9 time", options, "v1.2.b", {}), polished) << "sent again";
    EXPECT_EQ(outcomeOf([&] { calls.polish("   ", options, "v1.3.c", {}); }),
              "422 no_clear_content");

    const json events = standin().stateDocument("usageEvents").value_or(json::array());
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[0].at("feature"), "dictation");
    EXPECT_EQ(events[0].at("chars"), static_cast<std::int64_t>(scalarCount(dictated)));
    EXPECT_EQ(events[1].at("feature"), "polish");
    EXPECT_EQ(events[1].at("chars"), static_cast<std::int64_t>(scalarCount(polished)));
    for (const json& event : events) {
        EXPECT_EQ(event.at("platform"), "mac");
        EXPECT_EQ(event.at("account"), kAccount);
    }

    // The day they were made, by the time the stand-in gave them.
    const Date at = Date::fromMillisecondsSince1970(events[0].at("timeMs").get<std::int64_t>());
    const std::optional<UsageHistoryData> data =
        load(UsageView::day, LocalDay::of(at, TimeZone::utc()), 0);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->totalUses, 2);
    EXPECT_EQ(data->totalChars,
              static_cast<std::int64_t>(scalarCount(dictated) + scalarCount(polished)));
    ASSERT_EQ(data->byPlatform.size(), 1u);
    EXPECT_EQ(data->byPlatform[0].key, "mac");
}

}  // namespace
}  // namespace dovra::test
