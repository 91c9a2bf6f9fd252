/*
 * Converts calendar days to a running day count and back, and places instants on days and hours of
 * a time zone through ICU. Day arithmetic and weekdays go through dayNumber and need no zone. The
 * zone functions each get their own calendar, and of and hourStart both resolve a day's start with
 * startMillis, so they agree on where a day begins. ICU failures surface as fixed fallback values,
 * not as errors.
 */
#include "usage/LocalDay.hpp"

#include "usage/ZoneCalendar.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace dovra {
namespace {

// C++ division truncates toward zero, which would put negative years and months in the wrong
// period: -1 / 12 is 0, while this gives -1 and floorMod gives 11.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t floorMod(std::int64_t a, std::int64_t b) { return a - floorDiv(a, b) * b; }

bool isLeap(std::int64_t year) {
    return floorMod(year, 400) == 0 || (floorMod(year, 4) == 0 && floorMod(year, 100) != 0);
}

// The whole text must be one number: trailing characters, an empty text and a value too large for
// 64 bits all give none.
std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, value);
    if (text.empty() || problem != std::errc() || stop != end) return std::nullopt;
    return value;
}

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

LocalDay::LocalDay(std::int64_t y, std::int64_t m, std::int64_t d) : year(y) {
    // The month is settled before the day, because the day's upper limit depends on it.
    month = std::clamp<std::int64_t>(m, 1, 12);
    day = std::clamp<std::int64_t>(d, 1, daysInMonth(year, month));
}

std::int64_t LocalDay::daysInMonth(std::int64_t y, std::int64_t m) {
    switch (m) {
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        case 2:
            return isLeap(y) ? 29 : 28;
        default:
            return 31;
    }
}

std::int64_t LocalDay::dayNumber() const {
    // Years are counted from March, so a leap day comes last and shifts no other month; January
    // and February belong to the year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306
    // and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * floorMod(month + 9, 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

LocalDay LocalDay::fromDayNumber(std::int64_t number) {
    const std::int64_t z = number + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on an era's final day:
    // for doe 146096 the others leave 146000, which would give year 400 instead of 399.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which fall in the
    // next calendar year.
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return LocalDay(y, m, d);
}

LocalDay LocalDay::addingDays(std::int64_t n) const { return fromDayNumber(dayNumber() + n); }

LocalDay LocalDay::addingMonths(std::int64_t n) const {
    // Months are counted from year 0 in one number, so crossing a year needs no special case.
    // 2024-01-31 plus 1 gives t = 24289, thus February 2024, and the day is cut to 29. The cut is
    // not undone later: adding 1 twice ends on 03-29, adding 2 at once on 03-31.
    const std::int64_t t = year * 12 + (month - 1) + n;
    const std::int64_t y = floorDiv(t, 12);
    const std::int64_t m = floorMod(t, 12) + 1;
    return LocalDay(y, m, std::min(day, daysInMonth(y, m)));
}

LocalDay LocalDay::addingYears(std::int64_t n) const { return addingMonths(12 * n); }

// Day 0 was a Thursday, so the shift by 3 makes it 4.
int LocalDay::weekday() const { return static_cast<int>(floorMod(dayNumber() + 3, 7)) + 1; }

LocalDay LocalDay::firstOfMonth(std::int64_t y, std::int64_t m) { return LocalDay(y, m, 1); }

std::string LocalDay::text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

std::optional<LocalDay> LocalDay::parse(std::string_view text) {
    std::string_view pieces[3];
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = text.find('-', start);
        const std::string_view piece = text.substr(
            start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        // A fourth piece means too many dashes; this also keeps the write into pieces within
        // bounds.
        if (count == 3) return std::nullopt;
        pieces[count++] = piece;
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    // The exact lengths refuse unpadded forms such as 2024-3-5. A leading minus makes the first
    // piece empty, so it fails here too.
    if (count != 3 || pieces[0].size() != 4 || pieces[1].size() != 2 || pieces[2].size() != 2) {
        return std::nullopt;
    }
    const auto y = decimal(pieces[0]);
    const auto m = decimal(pieces[1]);
    const auto d = decimal(pieces[2]);
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > daysInMonth(*y, *m)) {
        return std::nullopt;
    }
    return LocalDay(*y, *m, *d);
}

namespace {

// The first instant of the day in milliseconds, on `calendar` (set to the day's zone): a
// skipped midnight gives the first time that exists, a repeated one the earlier of the two.
// The moment the day's clock shows `hour`:00 (0 is the day's start), by one rule for every use.
std::optional<UDate> startMillis(icu::Calendar& calendar, const LocalDay& day,
                                 std::int32_t hour = 0) {
    // ICU takes 32-bit fields, so a year that would not survive the cast gives none.
    if (!fitsInt32(day.year)) return std::nullopt;
    // Drops the time and fields left by an earlier use, since of passes in a calendar already set
    // to another instant.
    calendar.clear();
    calendar.set(UCAL_EXTENDED_YEAR, static_cast<std::int32_t>(day.year));
    // ICU months start at 0.
    calendar.set(UCAL_MONTH, static_cast<std::int32_t>(day.month - 1));
    calendar.set(UCAL_DATE, static_cast<std::int32_t>(day.day));
    calendar.set(UCAL_HOUR_OF_DAY, hour);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    UErrorCode status = U_ZERO_ERROR;
    const UDate millis = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return millis;
}

}  // namespace

LocalDay LocalDay::of(Date date, const TimeZone& zone) {
    std::unique_ptr<icu::Calendar> calendar = gregorianCalendar(zone);
    UErrorCode status = U_ZERO_ERROR;
    const UDate at = date.secondsSince1970() * 1000.0;
    calendar->setTime(at, status);
    std::int64_t y = 1970;
    std::int64_t m = 1;
    std::int64_t d = 1;
    if (U_FAILURE(status)) return LocalDay(y, m, d);
    // Each field gets a fresh status, because ICU calls do nothing once the status holds a
    // failure. A field that can't be read keeps its 1970-01-01 part.
    UErrorCode field = U_ZERO_ERROR;
    const std::int32_t year = calendar->get(UCAL_EXTENDED_YEAR, field);
    if (U_SUCCESS(field)) y = year;
    field = U_ZERO_ERROR;
    const std::int32_t month = calendar->get(UCAL_MONTH, field);
    if (U_SUCCESS(field)) m = month + 1;
    field = U_ZERO_ERROR;
    const std::int32_t dayOfMonth = calendar->get(UCAL_DATE, field);
    if (U_SUCCESS(field)) d = dayOfMonth;
    // All fields must be read by now: startMillis below reuses the same calendar and overwrites
    // its time.
    const LocalDay wall(y, m, d);
    // Days are the spans between their starts. Where clocks went back over midnight the wall
    // date runs 6, 7, 6, 7 November: the repeated hour belongs to the day that began at the
    // first midnight, so every instant lies between its day's start and the next day's.
    if (const auto start = startMillis(*calendar, wall); start && at < *start) {
        return wall.addingDays(-1);
    }
    // With clocks going from 00:01 on the 7th back to 23:01 on the 6th, the second 23:30 reads as
    // the 6th but lies after the 7th's first midnight, so it counts as the 7th.
    const LocalDay next = wall.addingDays(1);
    if (const auto nextStart = startMillis(*calendar, next); nextStart && at >= *nextStart) {
        return next;
    }
    return wall;
}

Date LocalDay::startDate(const TimeZone& zone) const { return hourStart(0, zone); }

Date LocalDay::hourStart(std::int64_t hour, const TimeZone& zone) const {
    // Carries whole days over by the calendar, not by adding 24 hours, so 24 is right on days of
    // 23 or 25 hours too; 25 is 1:00 on the next day.
    if (hour >= 24) return addingDays(1).hourStart(hour - 24, zone);
    if (hour < 0) hour = 0;
    std::unique_ptr<icu::Calendar> calendar = gregorianCalendar(zone);
    const std::optional<UDate> millis =
        startMillis(*calendar, *this, static_cast<std::int32_t>(hour));
    if (!millis) return Date::fromSecondsSince1970(0);
    return Date::fromSecondsSince1970(*millis / 1000.0);
}

// Reads the wall clock without the day correction in of, so in a repeated hour before midnight it
// still gives 23 for an instant that of places on the following day. A failure gives 0.
int LocalDay::hourOf(Date date, const TimeZone& zone) {
    std::unique_ptr<icu::Calendar> calendar = gregorianCalendar(zone);
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(date.secondsSince1970() * 1000.0, status);
    if (U_FAILURE(status)) return 0;
    const std::int32_t hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    return U_SUCCESS(status) ? hour : 0;
}

}  // namespace dovra
