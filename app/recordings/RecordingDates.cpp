#include "RecordingDates.hpp"

#include "foundation/FormatLocale.hpp"
#include "foundation/Log.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace dovra::RecordingDates {
namespace {

// Making a format takes ICU a good part of a millisecond: each thread keeps the ones it made,
// by style and locale (a format is not to be shared between threads). The system's time zone
// is asked each time, so a change of it shows at once.
const icu::DateFormat* dateFormat(icu::DateFormat::EStyle dateStyle, const icu::Locale& locale) {
    thread_local std::map<std::pair<int, std::string>, std::unique_ptr<icu::DateFormat>> made;
    auto key = std::make_pair(static_cast<int>(dateStyle), std::string(locale.getName()));
    auto found = made.find(key);
    if (found == made.end()) {
        std::unique_ptr<icu::DateFormat> format(
            icu::DateFormat::createDateTimeInstance(dateStyle, icu::DateFormat::kShort, locale));
        if (!format) return nullptr;
        found = made.emplace(std::move(key), std::move(format)).first;
    }
    icu::DateFormat& format = *found->second;
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    if (zone && format.getTimeZone() != *zone) format.setTimeZone(*zone);
    return &format;
}

std::string formatted(Date date, icu::DateFormat::EStyle dateStyle,
                      const std::optional<std::string>& locale) {
    const icu::DateFormat* format = dateFormat(dateStyle, formatLocale(locale, "LC_TIME"));
    if (!format) {
        log::warn("recordings: no date format for the locale");
        return "";
    }
    icu::UnicodeString out;
    format->format(static_cast<UDate>(date.secondsSince1970() * 1000.0), out);
    std::string text;
    out.toUTF8String(text);
    return text;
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
