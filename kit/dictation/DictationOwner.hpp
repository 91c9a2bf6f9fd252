#pragma once

#include <optional>
#include <string_view>

namespace dovra {

// Who started a take: the menu-bar application ("app"), or a host that keeps the microphone
// ready between takes and drives them from the keyboard ("keyboard").
enum class DictationOwner { app, keyboard };

// "app" or "keyboard".
std::string_view rawValue(DictationOwner owner);
// Exactly the two raw values; anything else gives no owner.
std::optional<DictationOwner> dictationOwnerFromRaw(std::string_view raw);

}  // namespace dovra
