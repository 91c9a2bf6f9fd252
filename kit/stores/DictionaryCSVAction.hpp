#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace dovra::DictionaryCSV {

// What applying one imported row would do to the dictionary.
enum class Action { add, merge, same, skip };

inline constexpr std::array<Action, 4> kActionAllCases = {Action::add, Action::merge, Action::same,
                                                          Action::skip};

// "add", "merge", "same", "skip".
std::string_view toString(Action action);
// The case whose raw value is exactly `raw`.
std::optional<Action> actionFromString(std::string_view raw);

}  // namespace dovra::DictionaryCSV
