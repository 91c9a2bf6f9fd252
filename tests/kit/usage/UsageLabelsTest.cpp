/*
 * Checks the texts shown for usage figures: names from the string table, percentages, hour ranges,
 * dates and period titles. Locale and time zone are mostly passed in, which keeps the machine's
 * settings out of the results. Where a function reads the environment instead, a scoped helper
 * sets the variable and puts it back, so one test does not change the next.
 */
#include "foundation/Localization.hpp"
#include "usage/UsageLabels.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace dovra {
namespace {

// Sets an environment variable for the scope, then puts the old value back.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // A copy is kept because the pointer from getenv may become invalid once the variable is
        // set again. A variable that was set to empty text is restored as such, not removed.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string other() { return l10n::text("usage.other", l10n::kAppTable); }

TEST(UsageLabelsTest, KeysOfPeriodsFeaturesAndPlatforms) {
    EXPECT_EQ(usagePeriodLabel(UsageView::week), l10n::text("usage.week", l10n::kAppTable));
    // The check above would also hold if both sides returned the bare key, so this one rules that
    // out.
    EXPECT_NE(usagePeriodLabel(UsageView::week), "usage.week") << "the table holds the key";
    // For an unknown name the entry text is empty, while the breakdown falls back to the text for
    // other. Names match by exact case, so "Dictation" is unknown. Meeting has a different key in
    // each place.
    struct Feature {
        const char* name;
        std::string entry;
        std::string breakdown;
    };
    const auto text = [](const char* key) { return l10n::text(key, l10n::kAppTable); };
    for (const Feature& c : std::vector<Feature>{
             {"dictation", text("usage.f.dictation"), text("usage.f.dictation")},
             {"polish", text("usage.f.polish"), text("usage.f.polish")},
             {"translation", text("usage.f.translation"), text("usage.f.translation")},
             {"meeting", text("usage.row.meeting"), text("usage.f.meeting")},
             {"Dictation", "", other()},
             {"selection-polish", "", other()},
             {"", "", other()}}) {
        EXPECT_EQ(usageFeatureLabel(c.name), c.entry) << c.name;
        EXPECT_EQ(usageBreakdownFeatureLabel(c.name), c.breakdown) << c.name;
    }
    struct Platform {
        const char* key;
        std::string text;
    };
    for (const Platform& c : std::vector<Platform>{{"android", "Android"},
                                                   {"windows", "Windows"},
                                                   {"mac", "Mac"},
                                                   {"ios", "iPhone"},
                                                   {"web", "Web"},
                                                   {"MAC", other()},
                                                   {"linux", other()}}) {
        EXPECT_EQ(usagePlatformLabel(c.key), c.text) << c.key;
    }
}

struct LocaleCase {
    const char* locale;
    std::vector<std::string> percents;  // 0.004, 0.126, 1
    std::string hour13;
    std::string monday;
    std::string march;
    std::string week;  // 2025-03-10 to 2025-03-16
};

TEST(UsageLabelsTest, FormatsFollowTheLocale) {
    const std::vector<LocaleCase> cases = {
        {"en_US",
         {"0%", "13%", "100%"},
         "1:00\u202fPM\u20132:00\u202fPM",
         "Monday",
         "March 2024",
         "Mar 10 \u2013 16"},
        {"en_GB",
         {"0%", "13%", "100%"},
         "13:00\u201314:00",
         "Monday",
         "March 2024",
         "10 Mar \u2013 16"},
        {"de_DE",
         {"0\u00a0%", "13\u00a0%", "100\u00a0%"},
         "13:00\u201314:00",
         "Montag",
         "M\u00e4rz 2024",
         "10. M\u00e4rz \u2013 16"},
        {"ja_JP",
         {"0%", "13%", "100%"},
         "13:00\u201314:00",
         "\u6708\u66dc\u65e5",
         "2024\u5e743\u6708",
         "3\u670810\u65e5 \u2013 16\u65e5"},
    };
    const TimeZone zone = TimeZone::named("America/New_York");
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.locale);
        const std::optional<std::string> locale = c.locale;
        EXPECT_EQ(usagePercentLabel(0.004, locale), c.percents[0]);
        EXPECT_EQ(usagePercentLabel(0.126, locale), c.percents[1]);
        EXPECT_EQ(usagePercentLabel(1, locale), c.percents[2]);
        EXPECT_EQ(usageHourRangeLabel(13, locale), c.hour13);
        EXPECT_EQ(usageDateLabel("EEEE", LocalDay(2024, 1, 1), locale, zone), c.monday);
        EXPECT_EQ(usageDateLabel("yMMMM", LocalDay(2024, 3, 15), locale, zone), c.march);
        // 12 March 2025 is a Wednesday, so the title has to find the Monday before it and the
        // Sunday after it.
        EXPECT_EQ(usagePeriodTitle(UsageView::week, LocalDay(2025, 3, 12), locale, zone), c.week);
        EXPECT_EQ(usagePeriodTitle(UsageView::month, LocalDay(2024, 3, 15), locale, zone), c.march);
    }
}

TEST(UsageLabelsTest, TitlesOfEachPeriodInEnglish) {
    const std::optional<std::string> us = "en_US";
    const TimeZone zone = TimeZone::named("Asia/Tokyo");
    EXPECT_EQ(usagePeriodTitle(UsageView::day, LocalDay(2025, 3, 14), us, zone), "Fri, Mar 14");
    EXPECT_EQ(usagePeriodTitle(UsageView::week, LocalDay(2025, 4, 2), us, zone),
              "Mar 31 \u2013 Apr 6");
    EXPECT_EQ(usagePeriodTitle(UsageView::year, LocalDay(2025, 4, 2), us, zone), "2025");
    // The day starts and is shown in one zone, so every zone shows the same day.
    for (const char* other : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "America/Havana"}) {
        // The first two zones lie at UTC+14 and UTC-11, and Havana's clocks skip midnight on this
        // very day. A day start worked out in one zone and shown in another could land on a
        // neighbouring date.
        EXPECT_EQ(usageDateLabel("MMMdEEE", LocalDay(2024, 3, 10), us, TimeZone::named(other)),
                  "Sun, Mar 10")
            << other;
    }
}

TEST(UsageLabelsTest, HourRangesShowTheWallClockHourInEveryZone) {
    const std::optional<std::string> gb = "en_GB";
    std::vector<std::string> seen;
    for (const char* tz : {"UTC", "Asia/Kolkata", "America/New_York", "Pacific/Kiritimati"}) {
        ScopedVariable zone("TZ", tz);
        // Hour 23 ends at 00:00, not 24:00. Kolkata is half an hour off the full hours of UTC, so
        // an hour wrongly converted between zones would show there as :30.
        seen.push_back(usageHourRangeLabel(0, gb) + " " + usageHourRangeLabel(23, gb));
    }
    for (const std::string& labels : seen) EXPECT_EQ(labels, "00:00\u201301:00 23:00\u201300:00");
}

TEST(UsageLabelsTest, TheLocaleComesFromTheEnvironmentAtEachCall) {
    ScopedVariable all("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(usagePercentLabel(0.5), "50\u00a0%");
    // A locale kept from the first call would still give the German space here. The two objects
    // are destroyed in reverse order, so the German value comes back first and the original one
    // last.
    ScopedVariable english("LC_ALL", "en_US.UTF-8");
    EXPECT_EQ(usagePercentLabel(0.5), "50%");
}

}  // namespace
}  // namespace dovra
