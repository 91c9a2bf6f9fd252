#pragma once

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <optional>
#include <string>

namespace dovra {

// The ICU locale of one kind of format (`category` names its environment variable, as
// "LC_TIME"): `given` when there is one, else LC_ALL, `category`, LANG as they are at the call.
// The POSIX locale formats as ICU's POSIX English.
icu::Locale formatLocale(const std::optional<std::string>& given, const char* category);

struct Date;

// `date` as ICU writes a date and time in `locale` with the given styles; nothing when ICU has
// no such format.
std::optional<std::string> formattedDateTime(Date date, icu::DateFormat::EStyle dateStyle,
                                             icu::DateFormat::EStyle timeStyle,
                                             const icu::Locale& locale);

}  // namespace dovra
