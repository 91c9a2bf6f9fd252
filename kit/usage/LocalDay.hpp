#pragma once

#include "foundation/Date.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

class TimeZone;

// A calendar day of the proleptic Gregorian calendar, with no time and no zone. Always
// normalized: the month within 1...12 and the day within the month. Ordered by day number.
struct LocalDay {
    std::int64_t year = 1970;
    std::int64_t month = 1;
    std::int64_t day = 1;

    LocalDay() = default;
    // The month clamped to 1...12, then the day to 1...the month's length; the year as given:
    // (2023, 2, 31) is 2023-02-28, (2024, 13, 0) is 2024-12-01.
    LocalDay(std::int64_t year, std::int64_t month, std::int64_t day);

    // Days since 1970-01-01, which is day 0.
    std::int64_t dayNumber() const;
    static LocalDay fromDayNumber(std::int64_t number);
    LocalDay addingDays(std::int64_t n) const;
    // The same day n months away, cut to the target month's length.
    LocalDay addingMonths(std::int64_t n) const;
    LocalDay addingYears(std::int64_t n) const;
    // 31, 30, 29 or 28; a month outside 1...12 counts as 31.
    static std::int64_t daysInMonth(std::int64_t year, std::int64_t month);
    // 1 is Monday, 7 Sunday.
    int weekday() const;
    static LocalDay firstOfMonth(std::int64_t year, std::int64_t month);

    // "%04d-%02d-%02d", the wire form: 2024-03-05, 0999-01-01.
    std::string text() const;
    // Exactly yyyy-MM-dd of a day that exists; anything else is none.
    static std::optional<LocalDay> parse(std::string_view text);

    // The day `date` falls on in `zone`.
    static LocalDay of(Date date, const TimeZone& zone);
    // The first instant of this day in `zone`: a skipped midnight gives the first time that
    // exists, a repeated one the earlier of the two.
    Date startDate(const TimeZone& zone) const;
    // The first instant the clock in `zone` shows `hour`:00 on this day (0...23; 24 is the next
    // day's start), resolved as startDate resolves midnight.
    Date hourStart(std::int64_t hour, const TimeZone& zone) const;
    // The clock hour (0...23) `date` falls in, in `zone`.
    static int hourOf(Date date, const TimeZone& zone);

    bool operator==(const LocalDay&) const = default;
    std::strong_ordering operator<=>(const LocalDay& other) const {
        return dayNumber() <=> other.dayNumber();
    }
};

}  // namespace dovra

template <>
struct std::hash<dovra::LocalDay> {
    std::size_t operator()(const dovra::LocalDay& day) const noexcept {
        std::size_t seed = std::hash<std::int64_t>()(day.year);
        for (std::int64_t part : {day.month, day.day}) {
            seed ^=
                std::hash<std::int64_t>()(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        }
        return seed;
    }
};
