#pragma once

#include <unicode/locid.h>

#include <optional>
#include <string>

namespace dovra {

// The ICU locale of one kind of format (`category` names its environment variable, as
// "LC_TIME"): `given` when there is one, else LC_ALL, `category`, LANG as they are at the call.
// The POSIX locale formats as ICU's POSIX English.
icu::Locale formatLocale(const std::optional<std::string>& given, const char* category);

}  // namespace dovra
