/*
 * Picks the locale for a format and writes dates as UTF-8 text through ICU. Both formatters take a
 * locale such as formatLocale returns, and both give nullopt when ICU makes no format.
 * formattedDateTime reuses formats kept per thread, while formattedSkeleton builds a new one on
 * each call.
 */
#include "foundation/FormatLocale.hpp"

#include "foundation/Date.hpp"

#include <unicode/timezone.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace dovra {

icu::Locale formatLocale(const std::optional<std::string>& given, const char* category) {
    std::string id;
    if (given) {
        id = *given;
    } else {
        for (const char* variable : {"LC_ALL", category, "LANG"}) {
            const char* value = std::getenv(variable);
            // A variable set to the empty string counts as unset, so LC_ALL="" still lets
            // `category` decide.
            if (value != nullptr && *value != '\0') {
                id = value;
                break;
            }
        }
    }
    // The prefix test catches names such as "C.UTF-8". An empty `given` also lands here, since the
    // environment is read only when `given` is absent.
    if (id.empty() || id == "C" || id == "POSIX" || id.starts_with("C.")) id = "en_US_POSIX";
    return icu::Locale::createCanonical(id.c_str());
}

std::optional<std::string> formattedDateTime(Date date, icu::DateFormat::EStyle dateStyle,
                                             icu::DateFormat::EStyle timeStyle,
                                             const icu::Locale& locale) {
    // Making a format takes ICU a good part of a millisecond, and lists and screens format many
    // dates: each thread keeps the ones it made (a format is not to be shared between threads).
    // The system's time zone is asked each time, so a change of it shows at once.
    using Key = std::tuple<int, int, std::string>;
    thread_local std::map<Key, std::unique_ptr<icu::DateFormat>> made;
    Key key(static_cast<int>(dateStyle), static_cast<int>(timeStyle), locale.getName());
    auto found = made.find(key);
    if (found == made.end()) {
        std::unique_ptr<icu::DateFormat> format(
            icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle, locale));
        // A failure is not stored, so the next call with this key tries again.
        if (!format) return std::nullopt;
        found = made.emplace(std::move(key), std::move(format)).first;
    }
    icu::DateFormat& format = *found->second;
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // A kept format still has the zone of its last use.
    if (zone && format.getTimeZone() != *zone) format.setTimeZone(*zone);
    icu::UnicodeString out;
    // UDate counts milliseconds: 1.5 seconds becomes 1500.0.
    format.format(static_cast<UDate>(date.secondsSince1970() * 1000.0), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

std::optional<std::string> formattedSkeleton(Date date, const std::string& skeleton,
                                             const icu::Locale& locale,
                                             const std::optional<std::string>& zone) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createInstanceForSkeleton(
        icu::UnicodeString::fromUTF8(skeleton), locale, status));
    if (U_FAILURE(status) || !format) return std::nullopt;
    if (zone) {
        // The format takes ownership of the zone. ICU answers an unknown id with a zone that
        // behaves as GMT, so a misspelt one still gives text.
        format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*zone)));
    }
    icu::UnicodeString out;
    format->format(static_cast<UDate>(date.secondsSince1970() * 1000.0), out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

}  // namespace dovra
