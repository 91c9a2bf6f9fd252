/*
 * Turns a view and any day of a period into the period's bounds, neighbours, chart bars and key.
 * Nearly all of it rests on start(), which snaps the anchor to the period's first day, and
 * moved(), which shifts a first day by whole periods; end() is the two combined. An anchor
 * therefore need not be a first day, and functions that share these two agree on where a period
 * stops. No clock is read: the caller passes `today`.
 */
#include "usage/UsagePeriods.hpp"

#include "usage/TimeZone.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dovra {
namespace {

// In minutes: 14 hours on either side of UTC.
constexpr std::int64_t kOffsetLimit = 840;

// `start` has to be a first day, as both callers make sure with UsagePeriods::start(): a month
// step then never sets out from a day such as the 31st that the target month may lack. A negative
// n goes back.
LocalDay moved(UsageView view, const LocalDay& start, std::int64_t n) {
    switch (view) {
        case UsageView::day:
            return start.addingDays(n);
        case UsageView::week:
            return start.addingDays(7 * n);
        case UsageView::month:
            return start.addingMonths(n);
        case UsageView::year:
            return start.addingMonths(12 * n);
    }
    return start;
}

}  // namespace

// These words are also what usageViewFromString() accepts and what key() begins with, so changing
// one changes the parsing and the keys together.
const char* toString(UsageView view) {
    switch (view) {
        case UsageView::day:
            return "day";
        case UsageView::week:
            return "week";
        case UsageView::month:
            return "month";
        case UsageView::year:
            return "year";
    }
    return "day";
}

// Compares with toString() instead of keeping a second list of words. The match is exact, so "Day"
// gives none.
std::optional<UsageView> usageViewFromString(std::string_view text) {
    for (UsageView view : allUsageViews) {
        if (text == toString(view)) return view;
    }
    return std::nullopt;
}

LocalDay UsagePeriods::start(UsageView view, const LocalDay& anchor) {
    switch (view) {
        case UsageView::day:
            return anchor;
        case UsageView::week: {
            // Day 0 was a Thursday, three days after a Monday.
            const std::int64_t number = anchor.dayNumber();
            // weekday() counts from 1 for Monday: Wednesday 2025-03-12 has 3, goes back two days
            // and gives 2025-03-10.
            return LocalDay::fromDayNumber(number - (anchor.weekday() - 1));
        }
        case UsageView::month:
            return LocalDay::firstOfMonth(anchor.year, anchor.month);
        case UsageView::year:
            return LocalDay(anchor.year, 1, 1);
    }
    return anchor;
}

// The first day after the period, not its last. Going through start() first matters: for the month
// of 2025-01-31 it is one month after 2025-01-01, so 2025-02-01.
LocalDay UsagePeriods::end(UsageView view, const LocalDay& anchor) {
    return moved(view, start(view, anchor), 1);
}

std::int64_t UsagePeriods::bucketCount(UsageView view, std::int64_t year, std::int64_t month) {
    switch (view) {
        case UsageView::day:
            // Fixed, also on days when the clocks change; slotRange() gives a skipped hour an
            // empty range instead of dropping its bar.
            return 24;
        case UsageView::week:
            return 7;
        case UsageView::month:
            // December needs no lookup, since it has the 31 days of the fallback.
            return month >= 1 && month <= 11 ? LocalDay::daysInMonth(year, month) : 31;
        case UsageView::year:
            return 12;
    }
    return 0;
}

LocalDay UsagePeriods::earliest(const LocalDay& today) { return today.addingDays(-lookbackDays); }

LocalDay UsagePeriods::step(UsageView view, const LocalDay& anchor, std::int64_t n,
                            const LocalDay& today) {
    // With today 2025-03-12, the week view, anchor 2025-03-05 and n = 1, the candidate is
    // 2025-03-10. Its end, 2025-03-17, is after today, so the result is today.
    const LocalDay candidate = moved(view, start(view, anchor), n);
    if (today < candidate) return anchor;
    const LocalDay candidateEnd = end(view, candidate);
    if (today < candidateEnd) return today;
    // The end is exclusive, so this holds when at least the period's last day is within the
    // lookback. The first day returned may itself lie before earliest().
    if (earliest(today) < candidateEnd) return candidate;
    return anchor;
}

bool UsagePeriods::canStepForward(UsageView view, const LocalDay& anchor, const LocalDay& today) {
    // end() is the first day of the next period, which has begun once today reaches it.
    return today >= end(view, anchor);
}

bool UsagePeriods::canStepBack(UsageView view, const LocalDay& anchor, const LocalDay& today) {
    // step() hands back the anchor unchanged when it refuses, so trying the step applies the same
    // lookback limit without repeating it here.
    return step(view, anchor, -1, today) != anchor;
}

LocalDay UsagePeriods::clamp(const LocalDay& anchor, const LocalDay& today) {
    if (today < anchor) return today;
    const LocalDay first = earliest(today);
    if (anchor < first) return first;
    return anchor;
}

bool UsagePeriods::contains(UsageView view, const LocalDay& anchor, const LocalDay& day) {
    return start(view, anchor) <= day && day < end(view, anchor);
}

std::optional<std::int64_t> UsagePeriods::bucketIndex(UsageView view, const LocalDay& anchor,
                                                      const LocalDay& day, std::int64_t hour) {
    if (!contains(view, anchor, day)) return std::nullopt;
    switch (view) {
        case UsageView::day:
            // `hour` matters to the day view alone and is returned as given.
            return hour;
        case UsageView::week:
        case UsageView::month:
            return day.dayNumber() - start(view, anchor).dayNumber();
        case UsageView::year:
            return day.month - 1;
    }
    return std::nullopt;
}

std::optional<std::int64_t> UsagePeriods::changePercent(std::int64_t current,
                                                        std::int64_t previous) {
    // Keeps the divisor below positive, so a rise from zero has no percentage.
    if (previous < 1) return std::nullopt;
    std::int64_t difference = 0;
    // The exact integer difference is used when it fits; the builtin returns true on overflow, and
    // the subtraction is then done in double.
    const double change = __builtin_sub_overflow(current, previous, &difference)
                              ? (static_cast<double>(current) - static_cast<double>(previous))
                              : static_cast<double>(difference);
    // Halves go up for falls too: from 8 to 9 is 12.5 and gives 13, from 8 to 7 is -12.5 and gives
    // -12.
    return static_cast<std::int64_t>(
        std::floor(change * 100.0 / static_cast<double>(previous) + 0.5));
}

std::int64_t UsagePeriods::elapsedDays(UsageView view, const LocalDay& anchor,
                                       const LocalDay& today) {
    const std::int64_t first = start(view, anchor).dayNumber();
    // Today counts as a whole day, and a finished period counts in full. In the week of 2025-03-10
    // with today 2025-03-12, the range ends at 2025-03-13 and gives 3.
    const std::int64_t last = std::min(today.addingDays(1), end(view, anchor)).dayNumber();
    // A period still to come would give zero or less; at least 1 keeps averagePerDay() from
    // dividing by that.
    return std::max<std::int64_t>(1, last - first);
}

std::int64_t UsagePeriods::averagePerDay(std::int64_t total, UsageView view, const LocalDay& anchor,
                                         const LocalDay& today) {
    const double days = static_cast<double>(elapsedDays(view, anchor, today));
    const double kept = static_cast<double>(std::max<std::int64_t>(total, 0));
    return static_cast<std::int64_t>(std::floor(kept / days + 0.5));
}

std::int64_t UsagePeriods::axisMaximum(std::int64_t value) {
    if (value <= 0) return 0;
    // For 370 the base grows to 100; 100 and 200 are too small, so the result is 500. Comparing
    // with value / 10 keeps the base from overflowing.
    std::int64_t base = 1;
    while (base <= value / 10) base *= 10;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t factor : {1, 2, 5}) {
        if (base > most / factor) return most;
        if (base * factor >= value) return base * factor;
    }
    // Only a base of 10^18 cannot be multiplied by ten, so values above 5 * 10^18 get the largest
    // 64-bit number.
    return base > most / 10 ? most : base * 10;
}

std::int64_t UsagePeriods::offsetMinutes(const TimeZone& zone, Date date) {
    // The sign is turned to count westward: 7200 seconds ahead of GMT gives -120.
    const std::int64_t minutes = -static_cast<std::int64_t>(zone.secondsFromGMT(date)) / 60;
    return std::clamp<std::int64_t>(minutes, -kOffsetLimit, kOffsetLimit);
}

std::string UsagePeriods::key(UsageView view, const LocalDay& anchor) {
    return std::string(toString(view)) + "|" + start(view, anchor).text();
}

std::optional<LocalDay> UsagePeriods::monthForYearTap(std::int64_t year, std::int64_t i,
                                                      const LocalDay& today) {
    if (i < 0 || i > 11) return std::nullopt;
    const LocalDay month = LocalDay(year, 1, 1).addingMonths(i);
    if (today < month) return std::nullopt;
    const LocalDay first = earliest(today);
    // A month that ends on or before the earliest day holds none of the window: opening the
    // earliest day would show the month after it.
    if (end(UsageView::month, month) <= first) return std::nullopt;
    // With today 2025-03-12 the earliest day is 2024-02-06: a tap on February 2024 opens that day,
    // while January 2024 was refused above.
    return std::max(month, first);
}

SlotRange UsagePeriods::slotRange(UsageView view, const LocalDay& anchor, std::int64_t i,
                                  const TimeZone& zone) {
    const LocalDay first = start(view, anchor);
    switch (view) {
        case UsageView::day:
            // Clock hours: a skipped hour is empty, a repeated one spans both of its passes.
            return {first.hourStart(i, zone), first.hourStart(i + 1, zone)};
        case UsageView::week:
        case UsageView::month:
            // Each bound is the start of a calendar day in the zone, not a multiple of 24 hours,
            // so a day with a clock change keeps its real length. A bar ends exactly where the
            // next begins.
            return {first.addingDays(i).startDate(zone), first.addingDays(i + 1).startDate(zone)};
        case UsageView::year:
            return {first.addingMonths(i).startDate(zone),
                    first.addingMonths(i + 1).startDate(zone)};
    }
    return {};
}

}  // namespace dovra
