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

// `date` as ICU writes the fields of `skeleton` ("MMMdjmm": abbreviated month, day, hour with
// the locale's own clock and marker, minute) in the order and with the separators of `locale`,
// in `zone` (an ICU or Olson id; the process's time zone when none); nothing when ICU has no
// such format.
std::optional<std::string> formattedSkeleton(Date date, const std::string& skeleton,
                                             const icu::Locale& locale,
                                             const std::optional<std::string>& zone = std::nullopt);

}  // namespace dovra
