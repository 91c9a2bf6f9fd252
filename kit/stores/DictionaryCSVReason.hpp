#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace dovra::DictionaryCSV {

// Why an imported row is skipped, or (alreadyKnown) why it changes nothing. The screens build
// their message keys from the raw values.
enum class Reason { emptyTerm, controlCharacter, tooLong, alreadyKnown, dictionaryFull };

inline constexpr std::array<Reason, 5> kReasonAllCases = {
    Reason::emptyTerm, Reason::controlCharacter, Reason::tooLong, Reason::alreadyKnown,
    Reason::dictionaryFull};

// "emptyTerm", "controlCharacter", "tooLong", "alreadyKnown", "dictionaryFull".
std::string_view toString(Reason reason);
// The case whose raw value is exactly `raw`.
std::optional<Reason> reasonFromString(std::string_view raw);

}  // namespace dovra::DictionaryCSV
