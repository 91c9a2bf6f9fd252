#include "RecordingDates.hpp"

#include "foundation/Log.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace dovra::RecordingDates {
namespace {

icu::Locale formatLocale(const std::optional<std::string>& given) {
    std::string id;
    if (given) {
        id = *given;
    } else {
        for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value != nullptr && *value != '\0') {
                id = value;
                break;
            }
        }
    }
    // The POSIX locale formats as ICU's POSIX English.
    if (id.empty() || id == "C" || id == "POSIX" || id.starts_with("C.")) id = "en_US_POSIX";
    return icu::Locale::createCanonical(id.c_str());
}

std::string formatted(Date date, icu::DateFormat::EStyle dateStyle,
                      const std::optional<std::string>& locale) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        dateStyle, icu::DateFormat::kShort, formatLocale(locale)));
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
