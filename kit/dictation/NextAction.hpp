#pragma once

#include <optional>
#include <string_view>

namespace dovra {

// What the user can do after a failed request; the menu-bar application shows it as the
// failure's button. Stored and sent as its raw value.
enum class NextAction { retry, login, quota, dictionary, wait, newRecording, restart };

// "retry", "login", "quota", "dictionary", "wait", "new_recording", "restart".
std::string_view rawValue(NextAction action);
// Exactly the seven raw values, in their letter case; anything else gives nothing.
std::optional<NextAction> nextActionFromRaw(std::string_view raw);
// Compared by raw value, as the stored form is.
bool isNotNewRecording(NextAction action);

}  // namespace dovra
