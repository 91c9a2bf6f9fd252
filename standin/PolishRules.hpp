#pragma once

#include <string>
#include <string_view>

namespace dovra::standin {

// The stand-in's deterministic "polishing", so tests can predict every answer:
//   1. trim white space and newlines at both ends, and shrink runs of spaces and tabs to one
//      space;
//   2. apply the dictionary: each line is a term, optionally followed by a TAB and its aliases
//      (separated by "," "、" "，" or "،"); every alias, and the term written in another case,
//      becomes the term. ASCII letters match without regard to case, and an ASCII word is
//      matched only as a whole word;
//   3. capitalise the first ASCII letter of the text and of each sentence (after ".", "!",
//      "?" or a line break).
std::string polishedText(std::string_view text, std::string_view dictionary);

// Rule 2 alone: the dictionary's terms in place of their aliases and other spellings.
std::string withDictionary(std::string_view text, std::string_view dictionary);

}  // namespace dovra::standin
