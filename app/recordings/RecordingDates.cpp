/*
 * Turns a date into the text lines of the recordings screens and exports. The public functions
 * differ only in the ICU date style they hand to one shared helper, which fixes the short time
 * style and resolves the locale.
 */
#include "RecordingDates.hpp"

#include "foundation/FormatLocale.hpp"
#include "foundation/Log.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>

namespace dovra::RecordingDates {
namespace {

std::string formatted(Date date, icu::DateFormat::EStyle dateStyle,
                      const std::optional<std::string>& locale) {
    std::optional<std::string> text = formattedDateTime(date, dateStyle, icu::DateFormat::kShort,
                                                        formatLocale(locale, "LC_TIME"));
    // Logged here because the callers get only an empty string and cannot tell why.
    if (!text) log::warn("recordings: no date format for the locale");
    return text.value_or("");
}

}  // namespace

std::string takeTitle(Date date, const std::optional<std::string>& locale) {
    return formatted(date, icu::DateFormat::kMedium, locale);
}

std::string listDate(Date date, const std::optional<std::string>& locale) {
    return formatted(date, icu::DateFormat::kMedium, locale);
}

std::string exportLine(Date date, const std::optional<std::string>& locale) {
    return formatted(date, icu::DateFormat::kLong, locale);
}

std::string headerLine(Date date, const std::optional<std::string>& locale) {
    return formatted(date, icu::DateFormat::kFull, locale);
}

}  // namespace dovra::RecordingDates
