#pragma once

#include "foundation/Date.hpp"
#include "usage/LocalDay.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

class TimeZone;

// The four ways the usage statistics are cut: a day by hour, a week or a month by day, a year
// by month.
enum class UsageView { day, week, month, year };

inline constexpr std::array<UsageView, 4> allUsageViews = {UsageView::day, UsageView::week,
                                                           UsageView::month, UsageView::year};
const char* toString(UsageView view);
std::optional<UsageView> usageViewFromString(std::string_view text);

// The time range of one bar of the usage chart.
struct SlotRange {
    Date start;
    Date end;

    bool operator==(const SlotRange&) const = default;
};

// Period arithmetic on whole days: weeks start on Monday, periods are half-open ranges of days
// [start, end), and no period that ends more than 400 days before today can be reached. Only
// the functions that take a TimeZone look at a calendar. Pure; callable from any thread.
struct UsagePeriods {
    static constexpr std::int64_t lookbackDays = 400;

    static LocalDay start(UsageView view, const LocalDay& anchor);
    static LocalDay end(UsageView view, const LocalDay& anchor);
    // 24, 7, the month's days (a month outside 1...11 counts 31), 12.
    static std::int64_t bucketCount(UsageView view, std::int64_t year, std::int64_t month);
    static LocalDay earliest(const LocalDay& today);
    // The anchor n periods away: today for the period that holds it; the anchor unchanged for a
    // period that begins after today or ends before the earliest day.
    static LocalDay step(UsageView view, const LocalDay& anchor, std::int64_t n,
                         const LocalDay& today);
    static bool canStepForward(UsageView view, const LocalDay& anchor, const LocalDay& today);
    static bool canStepBack(UsageView view, const LocalDay& anchor, const LocalDay& today);
    static LocalDay clamp(const LocalDay& anchor, const LocalDay& today);
    static bool contains(UsageView view, const LocalDay& anchor, const LocalDay& day);
    static std::optional<std::int64_t> bucketIndex(UsageView view, const LocalDay& anchor,
                                                   const LocalDay& day, std::int64_t hour);
    // Rounded half up; none when previous is below 1.
    static std::optional<std::int64_t> changePercent(std::int64_t current, std::int64_t previous);
    static std::int64_t elapsedDays(UsageView view, const LocalDay& anchor, const LocalDay& today);
    static std::int64_t averagePerDay(std::int64_t total, UsageView view, const LocalDay& anchor,
                                      const LocalDay& today);
    // The first of b, 2b, 5b, 10b (b the largest power of ten not above `value`) not below it;
    // 0 for 0 and less.
    static std::int64_t axisMaximum(std::int64_t value);
    // Minutes west of UTC at `date`, within -840...840.
    static std::int64_t offsetMinutes(const TimeZone& zone, Date date);

    // The period's key: the view's name, "|", the text of its first day ("week|2025-03-10").
    // Two anchors in one period have one key.
    static std::string key(UsageView view, const LocalDay& anchor);
    // What a tap on month i (0...11) of `year`'s chart opens: an anchor in that month, the
    // earliest day when the month began before it; none for a month still to come, for one
    // that ends on or before the earliest day, and for i outside 0...11.
    static std::optional<LocalDay> monthForYearTap(std::int64_t year, std::int64_t i,
                                                   const LocalDay& today);
    // The time range of bar i of the period: clock hour i of the day (from the first instant
    // the clock shows i:00 to the first it shows i+1:00), day i of a week or month, month i of
    // a year.
    static SlotRange slotRange(UsageView view, const LocalDay& anchor, std::int64_t i,
                               const TimeZone& zone);
};

}  // namespace dovra
