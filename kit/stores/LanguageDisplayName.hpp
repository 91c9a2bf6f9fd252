#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// Which name of a language identifier the locale gives: the whole identifier's ("Chinese,
// Simplified" for "zh-Hans") or its language piece's alone ("Chinese").
enum class LanguageNamePart { whole, language };

// The name `locale` (an ICU or BCP 47 id) gives the identifier, or none when the locale data
// has none (ICU then answers the identifier itself with its default warning) or the name
// does not fit. The one place the settings, the menu and the selection card ask ICU.
std::optional<std::string> localeLanguageName(std::string_view identifier, std::string_view locale,
                                              LanguageNamePart part);

// The name the settings show for a language code in `locale`: the two Chinese scripts by
// their script names ("zh-CN" and "zh-Hans", "zh-TW" and "zh-Hant"), English with its region
// in parentheses ("GB" shown as "UK"), any other language by its language alone; the code
// itself when the locale cannot name it.
std::string languageDisplayName(std::string_view code, std::string_view locale);

// The same in the language of the program's texts.
std::string languageDisplayName(std::string_view code);

}  // namespace dovra
