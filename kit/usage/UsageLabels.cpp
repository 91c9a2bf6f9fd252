/*
 * Turns the machine values of the usage data into text for the screens. Names go through the
 * localization table, while percentages, hours and dates go through ICU formats. Those formats sit
 * in thread_local caches, so threads never share one and no lock is needed; the cache key is
 * worked out anew at each call. A format that cannot be made gives an empty label and a warning.
 * The period title is put together from date labels, which format a day's first instant in the
 * same zone that produced it.
 */
#include "usage/UsageLabels.hpp"

#include "foundation/FormatLocale.hpp"
#include "foundation/Localization.hpp"
#include "foundation/Log.hpp"
#include "usage/UsageFeature.hpp"
#include "usage/ZoneCalendar.hpp"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace dovra {
namespace {

constexpr const char* kOther = "usage.other";
// ICU's UDate is a double counting milliseconds since 1970.
constexpr double kMillisPerHour = 3'600'000;

std::string label(std::string_view key) { return l10n::text(key, l10n::kAppTable); }

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string formatted(const icu::DateFormat& format, UDate millis) {
    icu::UnicodeString out;
    format.format(millis, out);
    return utf8(out);
}

// A format ICU cannot make leaves the label empty rather than failing the screen.
std::string failed(const char* what, UErrorCode status) {
    log::warn("usage labels: the {} could not be made: {}", what, u_errorName(status));
    return "";
}

// Formats made once per locale (and pattern and zone) on each thread: ICU builds them from its
// locale data, which costs far more than formatting. The locale is still read at each call, so
// a changed locale finds, or makes, its own.
template <typename Format>
class FormatCache {
public:
    // The cache owns the returned format, and a later get may clear the map, so the pointer is for
    // immediate use and must not be kept. A null from `make` is not stored, so the next call tries
    // again.
    template <typename Make>
    Format* get(const std::string& key, Make make) {
        if (const auto found = formats_.find(key); found != formats_.end()) {
            return found->second.get();
        }
        std::unique_ptr<Format> made = make();
        if (!made) return nullptr;
        // Only a program that keeps changing its locale or zone gets here often.
        if (formats_.size() >= 64) formats_.clear();
        // Runs after the clear, so the format just made is never among those dropped.
        return formats_.emplace(key, std::move(made)).first->second.get();
    }

private:
    std::map<std::string, std::unique_ptr<Format>, std::less<>> formats_;
};

// The separator keeps neighbouring parts apart: without it, "en" with "dE" and "end" with "E"
// would both give "endE" and share a format.
std::string cacheKey(std::initializer_list<std::string_view> parts) {
    std::string key;
    for (std::string_view part : parts) {
        key += part;
        key += '\x1f';
    }
    return key;
}

}  // namespace

std::string usagePeriodLabel(UsageView view) {
    switch (view) {
        case UsageView::day:
            return label("usage.day");
        case UsageView::week:
            return label("usage.week");
        case UsageView::month:
            return label("usage.month");
        case UsageView::year:
            return label("usage.year");
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers can warn
    // when a new view lacks its case.
    return "";
}

std::string usageFeatureLabel(std::string_view feature) {
    if (feature == UsageFeature::dictation) return label("usage.f.dictation");
    if (feature == UsageFeature::polish) return label("usage.f.polish");
    if (feature == UsageFeature::translation) return label("usage.f.translation");
    if (feature == UsageFeature::meeting) return label("usage.row.meeting");
    return "";
}

std::string usageBreakdownFeatureLabel(std::string_view feature) {
    // Must come before the call below, which would give a meeting the label of a single entry
    // instead of that of a breakdown row.
    if (feature == UsageFeature::meeting) return label("usage.f.meeting");
    std::string text = usageFeatureLabel(feature);
    return text.empty() ? label(kOther) : text;
}

std::string usagePlatformLabel(std::string_view platform) {
    if (platform == "android") return "Android";
    if (platform == "windows") return "Windows";
    if (platform == "mac") return "Mac";
    if (platform == "ios") return "iPhone";
    if (platform == "web") return "Web";
    return label(kOther);
}

std::string usagePercentLabel(double fraction, const std::optional<std::string>& locale) {
    thread_local FormatCache<icu::NumberFormat> formats;
    const icu::Locale where = formatLocale(locale, "LC_NUMERIC");
    // Set only while a format is being made; a cached one leaves it at U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    icu::NumberFormat* format = formats.get(where.getName(), [&] {
        std::unique_ptr<icu::NumberFormat> made(
            icu::NumberFormat::createPercentInstance(where, status));
        if (U_FAILURE(status)) made.reset();
        // Rounds to a whole percentage with ICU's default of half to even, so 0.125 is 12 % and
        // 0.135 is 14 %.
        if (made) made->setMaximumFractionDigits(0);
        return made;
    });
    if (!format) return failed("percent", U_FAILURE(status) ? status : U_UNSUPPORTED_ERROR);
    icu::UnicodeString out;
    format->format(fraction, out);
    return utf8(out);
}

std::string usageHourRangeLabel(int hour, const std::optional<std::string>& locale) {
    thread_local FormatCache<icu::DateFormat> formats;
    const icu::Locale where = formatLocale(locale, "LC_TIME");
    // The locale alone is enough as a key, because the zone set on these formats is always UTC.
    icu::DateFormat* format = formats.get(where.getName(), [&] {
        std::unique_ptr<icu::DateFormat> made(
            icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, where));
        // In UTC the instant h hours after the epoch reads as the wall-clock hour h.
        if (made) made->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
        return made;
    });
    if (!format) return failed("time format", U_UNSUPPORTED_ERROR);
    // The last hour wraps: 23 is followed by 0, so the range ends at midnight.
    const int next = (hour + 1) % 24;
    return formatted(*format, hour * kMillisPerHour) + "\u2013" +
           formatted(*format, next * kMillisPerHour);
}

std::string usageDateLabel(std::string_view skeleton, const LocalDay& day,
                           const std::optional<std::string>& locale,
                           const std::optional<TimeZone>& zone) {
    const icu::Locale where = formatLocale(locale, "LC_TIME");
    const TimeZone in = zone ? *zone : TimeZone::current();
    thread_local FormatCache<icu::SimpleDateFormat> formats;
    const std::string_view skeletonText = skeleton;
    UErrorCode status = U_ZERO_ERROR;
    // Names the step under way; the lambda updates it as it goes, so the warning tells which of
    // the three failed.
    const char* what = "date patterns";
    // The format keeps the zone it was made with, so the zone's id belongs in the key. Without it,
    // a call for another zone would find a format that shows the wrong day.
    icu::SimpleDateFormat* format =
        formats.get(cacheKey({where.getName(), skeletonText, in.id()}), [&] {
            std::unique_ptr<icu::SimpleDateFormat> none;
            std::unique_ptr<icu::DateTimePatternGenerator> patterns(
                icu::DateTimePatternGenerator::createInstance(where, status));
            if (U_FAILURE(status)) return none;
            what = "date pattern";
            // The skeleton says only which fields to show; the generator picks their order and
            // punctuation for the locale. "MMMd" becomes "MMM d" in American English and "d MMM"
            // in British English.
            const icu::UnicodeString pattern = patterns->getBestPattern(
                icu::UnicodeString::fromUTF8(icu::StringPiece(
                    skeletonText.data(), static_cast<int32_t>(skeletonText.size()))),
                status);
            if (U_FAILURE(status)) return none;
            what = "date format";
            auto made = std::make_unique<icu::SimpleDateFormat>(pattern, where, status);
            if (U_FAILURE(status)) return none;
            // setTimeZone copies the zone, so the cached format does not depend on `in`, which
            // ends with this call.
            made->setTimeZone(*in.rules().zone);
            return made;
        });
    if (!format) return failed(what, U_FAILURE(status) ? status : U_UNSUPPORTED_ERROR);
    // Instant and format must use the same zone: midnight in Berlin in winter is 23:00 UTC of the
    // day before, which a UTC format would show as the previous date. The factor turns seconds
    // into milliseconds.
    return formatted(*format, day.startDate(in).secondsSince1970() * 1000.0);
}

std::string usagePeriodTitle(UsageView view, const LocalDay& anchor,
                             const std::optional<std::string>& locale,
                             const std::optional<TimeZone>& zone) {
    const LocalDay first = UsagePeriods::start(view, anchor);
    switch (view) {
        case UsageView::day:
            return usageDateLabel("MMMdEEE", first, locale, zone);
        case UsageView::week: {
            // The end is the day after the period, so one day back is the last day of the week.
            const LocalDay last = UsagePeriods::end(view, anchor).addingDays(-1);
            // A week from 6 to 12 May reads "May 6 – 12" in American English, while one from 29
            // April to 5 May names both months.
            const bool sameMonth = last.year == first.year && last.month == first.month;
            return usageDateLabel("MMMd", first, locale, zone) + " \u2013 " +
                   usageDateLabel(sameMonth ? "d" : "MMMd", last, locale, zone);
        }
        case UsageView::month:
            return usageDateLabel("yMMMM", first, locale, zone);
        case UsageView::year:
            return usageDateLabel("y", first, locale, zone);
    }
    return "";
}

}  // namespace dovra
