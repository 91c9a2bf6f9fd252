#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

// User-visible texts, looked up by key in the tables built into the program
// (resources/localization/<language>/<Table>.json).
namespace dovra::l10n {

inline constexpr std::string_view kAppTable = "Veltan";
inline constexpr std::string_view kAppDefaultTable = "Localizable";
inline constexpr std::string_view kKitTable = "DovraKit";

using FormatArg = std::variant<std::string, long long>;

// The text of `key` in `table`, in the most preferred language that has it (English last);
// a missing key or table shows the key itself.
std::string text(std::string_view key, std::string_view table);

// Fills a pattern: "%@" takes the next argument as text, "%lld" (also "%ld", "%d") as an
// integer; "%1$@" / "%2$lld" name the argument by position; "%%" is a percent sign. A
// placeholder without an argument, or one this does not know, stays as written.
std::string format(std::string_view pattern, const std::vector<FormatArg>& args);

// format(text(key, table), args).
std::string textFormat(std::string_view key, std::string_view table,
                       const std::vector<FormatArg>& args);

// The languages texts come from, most preferred first, always ending with "en": chosen once
// from LANGUAGE, then the first set of LC_ALL, LC_MESSAGES and LANG.
const std::vector<std::string>& preferredLanguages();

// The choice behind preferredLanguages: `languageList` is LANGUAGE's value (names separated by
// ':'), `localeName` a POSIX locale name ("de_AT.UTF-8@euro"); each name offers itself and
// then its bare language, kept when one of `available` matches it.
std::vector<std::string> languagesFor(std::string_view languageList, std::string_view localeName,
                                      const std::vector<std::string>& available);

}  // namespace dovra::l10n
