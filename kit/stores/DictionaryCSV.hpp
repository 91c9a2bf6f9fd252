#pragma once

#include <array>
#include <string>
#include <string_view>

namespace dovra::DictionaryCSV {

// The characters that separate aliases: "、", ",", "，" and "،".
inline constexpr std::array<std::string_view, 4> aliasSeparators = {"\u3001", ",", "\uFF0C",
                                                                    "\u060C"};

// The union of two alias texts: both split at every alias separator, pieces trimmed, empty
// ones and repeats (canonically equal, case-sensitive) dropped, the first text's pieces first,
// joined with ", ". The union of "東京、とうきょう" and "Tokyo，とうきょう" is
// "東京, とうきょう, Tokyo".
std::string mergeAliases(std::string_view first, std::string_view second);

}  // namespace dovra::DictionaryCSV
