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
#include <memory>

namespace dovra {
namespace {

constexpr const char* kOther = "usage.other";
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
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createPercentInstance(formatLocale(locale, "LC_NUMERIC"), status));
    if (U_FAILURE(status)) return failed("percent", status);
    format->setMaximumFractionDigits(0);
    icu::UnicodeString out;
    format->format(fraction, out);
    return utf8(out);
}

std::string usageHourRangeLabel(int hour, const std::optional<std::string>& locale) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(
        icu::DateFormat::kShort, formatLocale(locale, "LC_TIME")));
    if (!format) return failed("time format", U_UNSUPPORTED_ERROR);
    // In UTC the instant h hours after the epoch reads as the wall-clock hour h.
    format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
    const int next = (hour + 1) % 24;
    return formatted(*format, hour * kMillisPerHour) + "\u2013" +
           formatted(*format, next * kMillisPerHour);
}

std::string usageDateLabel(std::string_view skeleton, const LocalDay& day,
                           const std::optional<std::string>& locale,
                           const std::optional<TimeZone>& zone) {
    const icu::Locale where = formatLocale(locale, "LC_TIME");
    const TimeZone in = zone ? *zone : TimeZone::current();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> patterns(
        icu::DateTimePatternGenerator::createInstance(where, status));
    if (U_FAILURE(status)) return failed("date patterns", status);
    const icu::UnicodeString pattern =
        patterns->getBestPattern(icu::UnicodeString::fromUTF8(icu::StringPiece(
                                     skeleton.data(), static_cast<int32_t>(skeleton.size()))),
                                 status);
    if (U_FAILURE(status)) return failed("date pattern", status);
    icu::SimpleDateFormat format(pattern, where, status);
    if (U_FAILURE(status)) return failed("date format", status);
    format.setTimeZone(*in.rules().zone);
    return formatted(format, day.startDate(in).secondsSince1970() * 1000.0);
}

std::string usagePeriodTitle(UsageView view, const LocalDay& anchor,
                             const std::optional<std::string>& locale,
                             const std::optional<TimeZone>& zone) {
    const LocalDay first = UsagePeriods::start(view, anchor);
    switch (view) {
        case UsageView::day:
            return usageDateLabel("MMMdEEE", first, locale, zone);
        case UsageView::week: {
            const LocalDay last = UsagePeriods::end(view, anchor).addingDays(-1);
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
