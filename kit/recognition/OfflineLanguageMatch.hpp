#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reduces the user's language codes ("ja-JP", "zh-CN") and the recognizer's own locale names
// (underscores, any case, "@" keywords, Chinese under several names) to one canonical form, and
// picks the recognizer locale that serves a language.
namespace dovra::OfflineLanguageMatch {

// Other canonical names the recognizers may list a language under, by canonical code.
const std::map<std::string, std::vector<std::string>>& aliases();

// "ja_JP " → "ja-JP", "zh-hans-cn" → "zh-Hans-CN", "EN-us@calendar=gregorian" → "en-US",
// "en-US-u-ca-gregory" → "en-US".
std::string canonical(std::string_view tag);

// The canonical form of `language`, then its aliases.
std::vector<std::string> forms(std::string_view language);

// The first identifier (unchanged) whose canonical form is the language's own form; failing
// that, the first matching its first alias, and so on.
std::optional<std::string> match(std::string_view language,
                                 const std::vector<std::string>& identifiers);

// Whether `b` is one of the names of `a` (one-sided: an alias of `a` counts, not the reverse).
// False when either is empty.
bool sameLanguage(std::string_view a, std::string_view b);

// The installed on-device model's identifier that serves `language`; none when no installed
// model does.
std::optional<std::string> recognizerIdentifier(std::string_view language);

}  // namespace dovra::OfflineLanguageMatch
