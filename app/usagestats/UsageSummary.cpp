/*
 * Splits a count of seconds into whole hours and minutes and has ICU word them for the locale,
 * falling back to a plain "hours:minutes" string when ICU reports an error.
 */
#include "usagestats/UsageSummary.hpp"

#include "foundation/FormatLocale.hpp"

#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

namespace dovra {

std::string usageDurationText(std::int64_t seconds, const std::optional<std::string>& locale) {
    // Leftover seconds are dropped, not rounded: 7559 s is 125 minutes, so 2 hours and 5 minutes.
    const std::int64_t minutesTotal = seconds > 0 ? seconds / 60 : 0;
    const std::int64_t hours = minutesTotal / 60;
    const std::int64_t minutes = minutesTotal % 60;
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(formatLocale(locale, "LC_NUMERIC"), UMEASFMT_WIDTH_SHORT, status);
    if (U_FAILURE(status)) return std::to_string(hours) + ":" + std::to_string(minutes);
    std::vector<icu::Measure> measures;
    if (hours > 0) {
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(hours)),
                              icu::MeasureUnit::createHour(status), status);
    }
    // Zero minutes are left out beside hours but kept without them, so the list has at least one
    // entry and 0 s reads as zero minutes.
    if (minutes > 0 || hours == 0) {
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(minutes)),
                              icu::MeasureUnit::createMinute(status), status);
    }
    icu::UnicodeString out;
    icu::FieldPosition position;
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), out, position,
                          status);
    if (U_FAILURE(status)) return std::to_string(hours) + ":" + std::to_string(minutes);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace dovra
