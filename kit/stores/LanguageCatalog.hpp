#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The spoken languages dictation supports, as locale codes ("ja-JP", "yue-HK"), in the
// order of the language picker.
namespace dovra::LanguageCatalog {

// The most languages a normalised list holds.
inline constexpr std::size_t maxLanguages = 3;

// All supported codes in picker order. Built once on first use (thread-safe) and shared.
const std::vector<std::string>& supported();

// Whether `code` is exactly (case-sensitive, untrimmed) one of the supported codes.
bool isSupported(std::string_view code);

// "<name of the code in `locale`> · <code>" ("Japanese (Japan) · ja-JP"), or the code alone
// when the locale data cannot name it. `locale` is an ICU or BCP 47 id ("de_DE", "en-US").
std::string displayName(std::string_view code, std::string_view locale);

// The supported codes, in picker order, whose displayName in `locale` contains the trimmed
// query ignoring case under `locale`; all of them for a blank query.
std::vector<std::string> search(std::string_view query, std::string_view locale);

// The supported codes of `codes` in input order, each once, at most maxLanguages of them.
std::vector<std::string> normalize(const std::vector<std::string>& codes);

}  // namespace dovra::LanguageCatalog
