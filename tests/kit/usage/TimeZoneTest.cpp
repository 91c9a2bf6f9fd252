/*
 * Checks how instants map to local days, clock hours and UTC offsets, using real zones around
 * their clock changes. Expected instants are written in UTC through one helper, so no expectation
 * depends on the zone conversion under test. The days come from LocalDay, the slots and offsets
 * from UsagePeriods, and both take the TimeZone as an argument instead of using the machine's own.
 * The last tests cover how a zone is looked up by ID and how the current one is found.
 */
#include "usage/LocalDay.hpp"
#include "usage/TimeZone.hpp"
#include "usage/UsagePeriods.hpp"

#include "tests/support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

namespace chrono = std::chrono;

// An instant given as a UTC day and time.
Date utc(int y, unsigned m, unsigned d, int hour, int minute = 0) {
    // The calendar arithmetic is done by std::chrono, which also handles days before 1970; their
    // second counts are simply negative.
    const chrono::sys_seconds time =
        chrono::sys_days{chrono::year{y} / chrono::month{m} / chrono::day{d}} +
        chrono::hours{hour} + chrono::minutes{minute};
    return Date::fromSecondsSince1970(static_cast<double>(time.time_since_epoch().count()));
}

TEST(TimeZoneTest, DaysStartAtTheirFirstInstant) {
    struct Case {
        const char* zone;
        LocalDay day;
        Date start;
    };
    // New York is five hours behind UTC until the change on 10 March, so that day starts at 05:00
    // UTC and the next one, in daylight time, at 04:00.
    for (const Case& c : std::vector<Case>{
             {"America/New_York", LocalDay(2024, 3, 10), utc(2024, 3, 10, 5)},
             {"America/New_York", LocalDay(2024, 11, 3), utc(2024, 11, 3, 4)},
             {"America/New_York", LocalDay(2024, 3, 11), utc(2024, 3, 11, 4)},
             // Midnight is skipped: the day begins at 01:00 daylight time.
             {"America/Havana", LocalDay(2024, 3, 10), utc(2024, 3, 10, 5)},
             // Midnight comes twice: the first of the two.
             {"America/Havana", LocalDay(2024, 11, 3), utc(2024, 11, 3, 4)},
             {"Asia/Tokyo", LocalDay(2024, 3, 10), utc(2024, 3, 9, 15)},
             {"Asia/Kolkata", LocalDay(2024, 3, 10), utc(2024, 3, 9, 18, 30)},
             {"UTC", LocalDay(1969, 12, 31), utc(1969, 12, 31, 0)},
         }) {
        const TimeZone zone = TimeZone::named(c.zone);
        EXPECT_EQ(c.day.startDate(zone), c.start) << c.zone << " " << c.day.text();
        // The way back must give the same day, so the first instant belongs to the day it opens
        // and not to the one before.
        EXPECT_EQ(LocalDay::of(c.day.startDate(zone), zone), c.day) << c.zone;
    }
}

TEST(TimeZoneTest, EveryInstantLiesWithinItsDay) {
    // St. John's moved its clocks back at 00:01 until 2011: on 7 November 2010 midnight came at
    // 02:30 UTC, then 00:01 became 23:01 of the 6th, and midnight came again at 03:30 UTC.
    const TimeZone stJohns = TimeZone::named("America/St_Johns");
    EXPECT_EQ(LocalDay(2010, 11, 7).startDate(stJohns), utc(2010, 11, 7, 2, 30));
    // At 03:00 UTC the clock shows 23:30 of the 6th again, yet the instant counts for the 7th. A
    // day runs from its first midnight to the next day's start, so going by the clock's date alone
    // would be wrong here.
    EXPECT_EQ(LocalDay::of(utc(2010, 11, 7, 3, 0), stJohns), LocalDay(2010, 11, 7));
    struct Case {
        const char* zone;
        Date from;
    };
    for (const Case& c :
         {Case{"America/St_Johns", utc(2010, 11, 5, 0)},
          Case{"America/St_Johns", utc(2010, 3, 13, 0)},
          Case{"America/Havana", utc(2024, 11, 2, 0)}, Case{"America/Havana", utc(2024, 3, 9, 0)},
          Case{"America/New_York", utc(2024, 11, 2, 0)}}) {
        const TimeZone zone = TimeZone::named(c.zone);
        // Steps of ten minutes over four days give 576 instants per case, on both sides of the
        // clock change.
        for (int minutes = 0; minutes < 4 * 24 * 60; minutes += 10) {
            const Date at = Date::fromSecondsSince1970(c.from.secondsSince1970() + minutes * 60.0);
            const LocalDay day = LocalDay::of(at, zone);
            SCOPED_TRACE(std::string(c.zone) + " +" + std::to_string(minutes) + " min on " +
                         day.text());
            // The start is included and the next day's start is not, so days meet without gap or
            // overlap.
            EXPECT_LE(day.startDate(zone).secondsSince1970(), at.secondsSince1970());
            EXPECT_GT(day.addingDays(1).startDate(zone).secondsSince1970(), at.secondsSince1970());
        }
    }
}

TEST(TimeZoneTest, HourSlotsAreClockHours) {
    const TimeZone newYork = TimeZone::named("America/New_York");
    const LocalDay spring(2024, 3, 10);
    const LocalDay fall(2024, 11, 3);
    struct Case {
        LocalDay day;
        std::int64_t hour;
        SlotRange range;
    };
    // A slot goes by the hour the clock shows, not by hours elapsed since midnight. On the spring
    // day slot 13 starts at 17:00 UTC, only 12 hours after the day began at 05:00.
    for (const Case& c : std::vector<Case>{
             {spring, 0, {utc(2024, 3, 10, 5), utc(2024, 3, 10, 6)}},
             {spring, 1, {utc(2024, 3, 10, 6), utc(2024, 3, 10, 7)}},
             // 2:00 never shows: an empty slot at 3:00.
             {spring, 2, {utc(2024, 3, 10, 7), utc(2024, 3, 10, 7)}},
             {spring, 13, {utc(2024, 3, 10, 17), utc(2024, 3, 10, 18)}},
             {spring, 23, {utc(2024, 3, 11, 3), utc(2024, 3, 11, 4)}},
             // 1:00 shows twice: both passes.
             {fall, 1, {utc(2024, 11, 3, 5), utc(2024, 11, 3, 7)}},
             {fall, 2, {utc(2024, 11, 3, 7), utc(2024, 11, 3, 8)}},
         }) {
        EXPECT_EQ(UsagePeriods::slotRange(UsageView::day, c.day, c.hour, newYork), c.range)
            << c.day.text() << " " << c.hour;
    }
    // The week of that Sunday: slot 6 is the Sunday, one hour short.
    const SlotRange week = UsagePeriods::slotRange(UsageView::week, spring, 6, newYork);
    EXPECT_EQ(week.start, utc(2024, 3, 10, 5));
    // The length comes from the two day starts, 05:00 UTC and 04:00 UTC the next day; adding a
    // fixed 24 hours would run into Monday.
    EXPECT_EQ(week.end.secondsSince2001 - week.start.secondsSince2001, 23 * 3600.0);
    // Slots count from zero, so slot 2 of the month is 3 March.
    const SlotRange month = UsagePeriods::slotRange(UsageView::month, spring, 2, newYork);
    EXPECT_EQ(month, (SlotRange{utc(2024, 3, 3, 5), utc(2024, 3, 4, 5)}));
    // 06:30 UTC falls in the second pass of 1:00, which gives the same hour as the first. In the
    // line below, the clock has jumped to 3, matching the empty slot 2.
    EXPECT_EQ(LocalDay::hourOf(utc(2024, 11, 3, 6, 30), newYork), 1);
    EXPECT_EQ(LocalDay::hourOf(utc(2024, 3, 10, 7), newYork), 3);
}

TEST(TimeZoneTest, OffsetsAreMinutesWestOfUTC) {
    struct Case {
        const char* zone;
        Date at;
        std::int64_t minutes;
    };
    // Zones east of UTC are negative: Tokyo is nine hours ahead, hence -540. The offset belongs to
    // the instant and not just to the zone, as Adelaide goes from -630 to -570 within one day.
    for (const Case& c : std::vector<Case>{
             {"Asia/Tokyo", utc(2024, 3, 9, 15), -540},
             {"Asia/Kolkata", utc(2024, 6, 1, 0), -330},
             {"America/New_York", utc(2024, 1, 15, 12), 300},
             {"America/New_York", utc(2024, 7, 15, 12), 240},
             {"Australia/Adelaide", utc(2024, 4, 6, 12), -630},
             {"Australia/Adelaide", utc(2024, 4, 7, 12), -570},
             {"Pacific/Kiritimati", utc(2024, 3, 1, 0), -840},
             {"UTC", utc(2024, 3, 1, 0), 0},
         }) {
        EXPECT_EQ(UsagePeriods::offsetMinutes(TimeZone::named(c.zone), c.at), c.minutes) << c.zone;
    }
}

TEST(TimeZoneTest, DaysOfInstantsAreTheZonesOwn) {
    const TimeZone tokyo = TimeZone::named("Asia/Tokyo");
    // 15:00 UTC is midnight in Tokyo, and one minute earlier is still the 9th.
    EXPECT_EQ(LocalDay::of(utc(2024, 3, 9, 15), tokyo), LocalDay(2024, 3, 10));
    EXPECT_EQ(LocalDay::of(utc(2024, 3, 9, 14, 59), tokyo), LocalDay(2024, 3, 9));
    EXPECT_EQ(LocalDay::of(utc(2024, 3, 9, 14, 59), TimeZone::utc()), LocalDay(2024, 3, 9));
    // 10 October 1582 is among the dates skipped when the Gregorian calendar was introduced. Here
    // the calendar simply runs on backwards, so the day exists.
    EXPECT_EQ(LocalDay::of(utc(1582, 10, 10, 12), TimeZone::utc()), LocalDay(1582, 10, 10))
        << "Gregorian before the Julian change too";
}

TEST(TimeZoneTest, AnUnknownIDIsAClearError) {
    // An ID has to match exactly, including capitals and underscores. Nothing falls back to UTC
    // silently.
    for (const char* id : {"Mars/Olympus_Mons", "Etc/Unknown", "", "GMT+5", "america/new york"}) {
        EXPECT_THROW(TimeZone::named(id), TimeZone::UnknownError) << id;
    }
    // EXPECT_THROW does not show the message, so the error is caught by hand to see that it names
    // the ID.
    try {
        TimeZone::named("Mars/Olympus_Mons");
    } catch (const TimeZone::UnknownError& error) {
        EXPECT_NE(std::string(error.what()).find("Mars/Olympus_Mons"), std::string::npos);
    }
}

TEST(TimeZoneTest, TheCurrentZoneComesFromTZThenTheLinkThenUTC) {
    test::ScratchFolder scratch;
    const std::filesystem::path link = scratch / "localtime";
    // The zone is taken from the link's target, whose path after zoneinfo/ is the ID.
    std::filesystem::create_symlink("/usr/share/zoneinfo/America/Havana", link);
    const std::filesystem::path noLink = scratch / "missing";
    struct Case {
        std::optional<std::string> tz;
        std::filesystem::path localtime;
        const char* zone;
    };
    // A TZ value may start with a colon or be a full zoneinfo path; both are reduced to the ID. If
    // it is unset, empty or unknown, the link decides, and without a link the result is UTC.
    for (const Case& c :
         std::vector<Case>{{"Asia/Tokyo", link, "Asia/Tokyo"},
                           {":Europe/Berlin", link, "Europe/Berlin"},
                           {"/usr/share/zoneinfo/Asia/Kolkata", link, "Asia/Kolkata"},
                           {std::nullopt, link, "America/Havana"},
                           {"", link, "America/Havana"},
                           {"Not/AZone", link, "America/Havana"},
                           {std::nullopt, noLink, "UTC"}}) {
        // A null pointer stands for an unset TZ, which is a different input from an empty string
        // even though both lead to the link.
        const TimeZone zone = TimeZone::current(c.tz ? c.tz->c_str() : nullptr, c.localtime);
        EXPECT_EQ(zone.id(), c.zone) << c.tz.value_or("(unset)");
    }
}

TEST(TimeZoneTest, TheCurrentZoneIsReadAfreshAtEachCall) {
    const char* before = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TZ", "Asia/Tokyo", 1);
    EXPECT_EQ(TimeZone::current().id(), "Asia/Tokyo");
    ::setenv("TZ", "America/New_York", 1);
    // A zone remembered from the first call would still be Tokyo here.
    EXPECT_EQ(TimeZone::current().id(), "America/New_York");
    // The environment belongs to the whole process, so later tests would see a changed TZ. The
    // checks above are EXPECT and not ASSERT, so a failure still reaches this restore.
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

}  // namespace
}  // namespace dovra
