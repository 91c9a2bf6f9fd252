/*
 * Converts reasons to text and back. reasonFromString searches kReasonAllCases through toString,
 * so a new reason needs both a case here and a place in that array.
 */
#include "stores/DictionaryCSVReason.hpp"

namespace dovra::DictionaryCSV {

std::string_view toString(Reason reason) {
    switch (reason) {
        case Reason::emptyTerm:
            return "emptyTerm";
        case Reason::controlCharacter:
            return "controlCharacter";
        case Reason::tooLong:
            return "tooLong";
        case Reason::alreadyKnown:
            return "alreadyKnown";
        case Reason::dictionaryFull:
            return "dictionaryFull";
    }
    // Reached only by a value outside the enumerators.
    return "emptyTerm";
}

std::optional<Reason> reasonFromString(std::string_view raw) {
    for (Reason reason : kReasonAllCases) {
        if (toString(reason) == raw) return reason;
    }
    return std::nullopt;
}

}  // namespace dovra::DictionaryCSV
