/*
 * Checks the calendar arithmetic behind the usage views. The first tests pin down LocalDay:
 * clamping, parsing, stepping and its day number, which is compared with the standard calendar
 * over a long range. The others build on it for periods, namely their bounds and buckets, the
 * window in which a user may step, and the figures worked out from counts. Today is passed in as
 * an argument, so the results do not depend on the day of the run.
 */
#include "usage/LocalDay.hpp"
#include "usage/UsagePeriods.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

// Throws on text that is not a day, so a typo in a case fails the test.
LocalDay day(const char* text) {
    const std::optional<LocalDay> parsed = LocalDay::parse(text);
    if (!parsed) throw std::invalid_argument(text);
    return *parsed;
}

TEST(LocalDayTest, NormalizesWhatItIsGiven) {
    struct Case {
        std::int64_t y, m, d;
        const char* text;
    };
    // Parts out of range are clamped, not carried over: 31 February becomes the 28th, not 3 March.
    // The month is settled first, as the day's limit depends on it and on the year, so month 13
    // with day 0 gives 2024-12-01.
    for (const Case& c : std::vector<Case>{{2023, 2, 31, "2023-02-28"},
                                           {2024, 13, 0, "2024-12-01"},
                                           {2024, 2, 30, "2024-02-29"},
                                           {1900, 2, 29, "1900-02-28"},
                                           {2000, 2, 29, "2000-02-29"},
                                           {2024, 0, 15, "2024-01-15"},
                                           {999, 1, 1, "0999-01-01"}}) {
        EXPECT_EQ(LocalDay(c.y, c.m, c.d).text(), c.text);
    }
}

TEST(LocalDayTest, ParsesOnlyDaysThatExist) {
    struct Case {
        const char* text;
        std::optional<LocalDay> parsed;
    };
    // Parsing refuses what the constructor would clamp. The shape is fixed at four, two and two
    // digits, so "2024-2-05" fails, and so does an extra dash at either end.
    for (const Case& c : std::vector<Case>{{"2024-02-29", LocalDay(2024, 2, 29)},
                                           {"0999-01-01", LocalDay(999, 1, 1)},
                                           {"2023-02-29", std::nullopt},
                                           {"2024-2-05", std::nullopt},
                                           {"2024-02-05-", std::nullopt},
                                           {"-2024-02-05", std::nullopt},
                                           {"2024-13-01", std::nullopt},
                                           {"2024-00-10", std::nullopt},
                                           {"2024-01-00", std::nullopt},
                                           {"2024-0a-01", std::nullopt},
                                           {"20240101", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(LocalDay::parse(c.text), c.parsed) << c.text;
    }
}

TEST(LocalDayTest, MovesByDaysMonthsAndYears) {
    struct Case {
        const char* from;
        const char* how;
        std::int64_t n;
        const char* to;
    };
    // Month and year steps keep the day if the target month has it, and else take its last day: 31
    // January 2024 plus one month is 29 February. Thirteen months back from January 2024 crosses
    // two year ends to December 2022.
    for (const Case& c : std::vector<Case>{{"2024-01-31", "months", 1, "2024-02-29"},
                                           {"2024-03-31", "months", -1, "2024-02-29"},
                                           {"2024-12-15", "months", 1, "2025-01-15"},
                                           {"2024-01-15", "months", -13, "2022-12-15"},
                                           {"2024-02-29", "years", 1, "2025-02-28"},
                                           {"2024-02-29", "years", 4, "2028-02-29"},
                                           {"2024-02-28", "days", 2, "2024-03-01"},
                                           {"1970-01-01", "days", -1, "1969-12-31"}}) {
        const LocalDay start = day(c.from);
        const std::string how = c.how;
        const LocalDay moved = how == "days"     ? start.addingDays(c.n)
                               : how == "months" ? start.addingMonths(c.n)
                                                 : start.addingYears(c.n);
        EXPECT_EQ(moved.text(), c.to) << c.from << " " << c.how << " " << c.n;
    }
}

TEST(LocalDayTest, DayNumbersAgreeWithTheStandardCalendarFarBothWays) {
    namespace chrono = std::chrono;
    // Covers about 2738 years on each side of 1970, with the leap rules and negative day numbers.
    // The loop uses ASSERT, as a wrong formula could otherwise report a failure for each of two
    // million days.
    for (std::int64_t n = -1'000'000; n <= 1'000'000; n += 1) {
        const chrono::year_month_day expected{chrono::sys_days{chrono::days{n}}};
        const LocalDay local = LocalDay::fromDayNumber(n);
        ASSERT_EQ(local.year, static_cast<int>(expected.year())) << n;
        ASSERT_EQ(local.month, static_cast<unsigned>(expected.month())) << n;
        ASSERT_EQ(local.day, static_cast<unsigned>(expected.day())) << n;
        ASSERT_EQ(local.dayNumber(), n);
        // Weekdays run from 1 for Monday to 7 for Sunday.
        ASSERT_EQ(local.weekday(), static_cast<int>(chrono::weekday{expected}.iso_encoding()));
    }
    EXPECT_EQ(day("1970-01-01").dayNumber(), 0);
    EXPECT_EQ(day("1970-01-01").weekday(), 4) << "a Thursday";
    EXPECT_LT(day("1969-12-31"), day("1970-01-01"));
}

TEST(UsagePeriodsTest, PeriodsBucketsAndBounds) {
    struct Case {
        UsageView view;
        const char* anchor;
        const char* start;
        const char* end;
    };
    // The end is the first day after the period. 10 March 2024 is a Sunday and still belongs to
    // the week from 4 March. The week of 1970-01-01 starts at a negative day number, -3.
    for (const Case& c :
         std::vector<Case>{{UsageView::day, "2024-03-10", "2024-03-10", "2024-03-11"},
                           {UsageView::week, "2024-03-10", "2024-03-04", "2024-03-11"},
                           {UsageView::week, "2024-03-04", "2024-03-04", "2024-03-11"},
                           {UsageView::week, "1970-01-01", "1969-12-29", "1970-01-05"},
                           {UsageView::month, "2024-02-14", "2024-02-01", "2024-03-01"},
                           {UsageView::month, "2024-12-31", "2024-12-01", "2025-01-01"},
                           {UsageView::year, "2024-07-04", "2024-01-01", "2025-01-01"}}) {
        EXPECT_EQ(UsagePeriods::start(c.view, day(c.anchor)).text(), c.start) << c.anchor;
        EXPECT_EQ(UsagePeriods::end(c.view, day(c.anchor)).text(), c.end) << c.anchor;
    }
    // The year matters for February. Month 0 gives 31, as January would.
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::month, 2024, 2), 29);
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::month, 2023, 2), 28);
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::month, 2023, 12), 31);
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::month, 2023, 0), 31);
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::day, 2024, 3), 24);
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::week, 2024, 3), 7);
    EXPECT_EQ(UsagePeriods::bucketCount(UsageView::year, 2024, 3), 12);
    // The key holds the start of the period, so the days of one week share it: Sunday 16 March
    // 2025 leads to Monday the 10th.
    EXPECT_EQ(UsagePeriods::key(UsageView::week, day("2025-03-16")), "week|2025-03-10");
    EXPECT_EQ(UsagePeriods::key(UsageView::day, day("2025-03-14")), "day|2025-03-14");
    EXPECT_EQ(usageViewFromString("month"), UsageView::month);
    EXPECT_EQ(usageViewFromString("Month"), std::nullopt);
}

TEST(UsagePeriodsTest, StepsWithinTheWindowOfFourHundredDays) {
    const LocalDay today = day("2024-03-15");
    // From 2023-02-09 it is 365 days to 2024-02-09 and 35 more to today.
    EXPECT_EQ(UsagePeriods::earliest(today).text(), "2023-02-09");
    // A step may reach a period that overlaps the window from the earliest day to today. It gives
    // that period's first day, even one before the earliest day such as 2023-02-01, or today if
    // the period contains today. A step out of the window returns the anchor unchanged: 14 months
    // back from March 2024 would be January 2023, which ends too early.
    struct Case {
        UsageView view;
        const char* anchor;
        std::int64_t n;
        const char* result;
        bool back;
        bool forward;
    };
    // back and forward: whether the anchor may step that way.
    for (const Case& c : std::vector<Case>{
             {UsageView::month, "2024-03-15", -1, "2024-02-01", true, false},
             {UsageView::month, "2024-02-01", 1, "2024-03-15", true, true},
             {UsageView::month, "2024-03-15", 1, "2024-03-15", true, false},
             {UsageView::month, "2023-03-01", -1, "2023-02-01", true, true},
             {UsageView::month, "2023-02-01", -1, "2023-02-01", false, true},
             {UsageView::month, "2024-03-15", -13, "2023-02-01", true, false},
             {UsageView::month, "2024-03-15", -14, "2024-03-15", true, false},
             {UsageView::year, "2024-03-15", -1, "2023-01-01", true, false},
             {UsageView::year, "2023-01-01", -1, "2023-01-01", false, true},
             {UsageView::year, "2023-01-01", 1, "2024-03-15", false, true},
             {UsageView::week, "2024-03-08", 1, "2024-03-15", true, true},
             {UsageView::week, "2024-03-15", -1, "2024-03-04", true, false},
             {UsageView::week, "2023-02-09", -1, "2023-02-09", false, true},
             {UsageView::day, "2023-02-09", -1, "2023-02-09", false, true},
             {UsageView::day, "2023-02-10", -1, "2023-02-09", true, true},
             {UsageView::day, "2024-03-14", 1, "2024-03-15", true, true},
             {UsageView::day, "2024-03-15", 1, "2024-03-15", true, false},
         }) {
        const LocalDay anchor = day(c.anchor);
        SCOPED_TRACE(std::string(toString(c.view)) + " " + c.anchor + " " + std::to_string(c.n));
        EXPECT_EQ(UsagePeriods::step(c.view, anchor, c.n, today).text(), c.result);
        EXPECT_EQ(UsagePeriods::canStepBack(c.view, anchor, today), c.back);
        EXPECT_EQ(UsagePeriods::canStepForward(c.view, anchor, today), c.forward);
    }
    // Unlike a step, clamp moves a day outside the window to the nearer end.
    EXPECT_EQ(UsagePeriods::clamp(day("2024-04-01"), today).text(), "2024-03-15");
    EXPECT_EQ(UsagePeriods::clamp(day("2020-01-01"), today).text(), "2023-02-09");
    EXPECT_EQ(UsagePeriods::clamp(day("2023-06-01"), today).text(), "2023-06-01");
}

TEST(UsagePeriodsTest, AYearTapOpensTheMonthTappedOrNothing) {
    const LocalDay today = day("2024-03-15");
    struct Case {
        std::int64_t year;
        std::int64_t month;  // 0 is January
        std::optional<const char*> opens;
    };
    for (const Case& c : std::vector<Case>{
             // January 2023 ends on 2023-02-01, before the earliest day 2023-02-09.
             {2023, 0, std::nullopt},
             {2023, 1, "2023-02-09"},
             {2023, 2, "2023-03-01"},
             {2024, 2, "2024-03-01"},
             {2024, 3, std::nullopt},
             {2022, 11, std::nullopt},
             {2024, 12, std::nullopt},
             {2024, -1, std::nullopt},
         }) {
        // A month opens on its first day, or on the earliest day if that is later: February 2023
        // gives the 9th. The current month also opens on the 1st, not on today. Months after it
        // and numbers outside 0 to 11 open nothing, although LocalDay would clamp such a number to
        // a real month.
        const std::optional<LocalDay> opened =
            UsagePeriods::monthForYearTap(c.year, c.month, today);
        SCOPED_TRACE(std::to_string(c.year) + " month " + std::to_string(c.month));
        ASSERT_EQ(opened.has_value(), c.opens.has_value());
        if (!opened) continue;
        EXPECT_EQ(opened->text(), *c.opens);
        EXPECT_EQ(opened->month, c.month + 1) << "the month tapped, not another";
    }
}

TEST(UsagePeriodsTest, BucketsAndFigures) {
    const LocalDay anchor = day("2024-03-13");
    // The index counts from 0 within the anchor's period. The day view takes it from the hour; the
    // others take it from the date, so Sunday is 6, the 31st is 30 and November is 10. A date
    // outside the period has no bucket.
    EXPECT_EQ(UsagePeriods::bucketIndex(UsageView::day, anchor, anchor, 17), 17);
    EXPECT_EQ(UsagePeriods::bucketIndex(UsageView::day, anchor, day("2024-03-14"), 1),
              std::nullopt);
    EXPECT_EQ(UsagePeriods::bucketIndex(UsageView::week, anchor, day("2024-03-17"), 0), 6);
    EXPECT_EQ(UsagePeriods::bucketIndex(UsageView::month, anchor, day("2024-03-31"), 0), 30);
    EXPECT_EQ(UsagePeriods::bucketIndex(UsageView::year, anchor, day("2024-11-02"), 0), 10);
    EXPECT_EQ(UsagePeriods::bucketIndex(UsageView::year, anchor, day("2025-01-01"), 0),
              std::nullopt);

    struct Change {
        std::int64_t current, previous;
        std::optional<std::int64_t> percent;
    };
    // Halves go up: 1 against 8 is -87.5 and gives -87, while -66.7 gives -67. A previous value of
    // 0 or less is no base to compare with, so there is no percentage.
    for (const Change& c : std::vector<Change>{{1, 3, -67},
                                               {2, 3, -33},
                                               {150, 100, 50},
                                               {0, 100, -100},
                                               {100, 100, 0},
                                               {1, 8, -87},
                                               {5, 0, std::nullopt},
                                               {5, -2, std::nullopt}}) {
        EXPECT_EQ(UsagePeriods::changePercent(c.current, c.previous), c.percent)
            << c.current << " against " << c.previous;
    }

    struct Axis {
        std::int64_t value, top;
    };
    // The top is the next 1, 2 or 5 times a power of ten that is not below the value, so 250 gives
    // 500 and 1000 stays. For 9e18 that would be 1e19, too large for a signed 64-bit integer, so
    // the largest one is used.
    for (const Axis& c : std::vector<Axis>{{0, 0},
                                           {-4, 0},
                                           {1, 1},
                                           {3, 5},
                                           {11, 20},
                                           {21, 50},
                                           {101, 200},
                                           {250, 500},
                                           {730, 1000},
                                           {1000, 1000},
                                           {9'000'000'000'000'000'000, INT64_MAX}}) {
        EXPECT_EQ(UsagePeriods::axisMaximum(c.value), c.top) << c.value;
    }

    const LocalDay today = day("2024-03-15");
    // Counts from the start of the period to today, today included, and stops at the period's end,
    // so the past February gives 29. A period still to come gives 1, which keeps an average from
    // dividing by zero.
    EXPECT_EQ(UsagePeriods::elapsedDays(UsageView::week, today, today), 5) << "Monday to Friday";
    EXPECT_EQ(UsagePeriods::elapsedDays(UsageView::month, day("2024-02-10"), today), 29);
    EXPECT_EQ(UsagePeriods::elapsedDays(UsageView::day, today, today), 1);
    EXPECT_EQ(UsagePeriods::elapsedDays(UsageView::month, day("2024-04-02"), today), 1);
    // The total is divided by the elapsed days and rounded, 12 / 5 = 2.4 to 2. A negative total
    // gives 0. In the last check Tuesday is the second day of its week, so 5 is divided by 2.
    EXPECT_EQ(UsagePeriods::averagePerDay(12, UsageView::week, today, today), 2) << "2.4";
    EXPECT_EQ(UsagePeriods::averagePerDay(15, UsageView::week, today, today), 3) << "3.0";
    EXPECT_EQ(UsagePeriods::averagePerDay(5, UsageView::month, day("2024-01-01"), today), 0);
    EXPECT_EQ(UsagePeriods::averagePerDay(-40, UsageView::week, today, today), 0);
    // 2.5 goes up.
    EXPECT_EQ(UsagePeriods::averagePerDay(5, UsageView::week, day("2024-03-12"), day("2024-03-12")),
              3);
}

}  // namespace
}  // namespace dovra
