/*
 * Converts actions to text and back. actionFromString compares against toString for each listed
 * case, so the spellings live in one switch.
 */
#include "stores/DictionaryCSVAction.hpp"

namespace dovra::DictionaryCSV {

std::string_view toString(Action action) {
    switch (action) {
        case Action::add:
            return "add";
        case Action::merge:
            return "merge";
        case Action::same:
            return "same";
        case Action::skip:
            return "skip";
    }
    // Reached only by a value outside the enumerators.
    return "skip";
}

std::optional<Action> actionFromString(std::string_view raw) {
    for (Action action : kActionAllCases) {
        if (toString(action) == raw) return action;
    }
    return std::nullopt;
}

}  // namespace dovra::DictionaryCSV
