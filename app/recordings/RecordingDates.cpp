#include "RecordingDates.hpp"

#include "foundation/FormatLocale.hpp"
#include "foundation/Log.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace dovra::RecordingDates {
namespace {

std::string formatted(Date date, icu::DateFormat::EStyle dateStyle,
                      const std::optional<std::string>& locale) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        dateStyle, icu::DateFormat::kShort, formatLocale(locale, "LC_TIME")));
    if (!format) {
        log::warn("recordings: no date format for the locale");
        return "";
    }
    icu::UnicodeString out;
    format->format(date.secondsSince1970() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace

std::string takeTitle(Date date, const std::optional<std::string>& locale) {
    return formatted(date, icu::DateFormat::kMedium, locale);
}

std::string exportLine(Date date, const std::optional<std::string>& locale) {
    return formatted(date, icu::DateFormat::kLong, locale);
}

}  // namespace dovra::RecordingDates
