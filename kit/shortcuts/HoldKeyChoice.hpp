#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovra {

// The hold key that records while it is held. On X11 right Command is Super_R and right
// Option is Alt_R; fn never reaches X11, so it is offered as unavailable (a stored "fn" is
// kept, and no key is watched while it is chosen).
enum class HoldKeyChoice { rightOption, rightCommand, fn, off };

inline constexpr std::array<HoldKeyChoice, 4> kAllHoldKeyChoices = {
    HoldKeyChoice::rightOption, HoldKeyChoice::rightCommand, HoldKeyChoice::fn, HoldKeyChoice::off};

std::string_view toString(HoldKeyChoice choice);
std::optional<HoldKeyChoice> holdKeyChoiceFromString(std::string_view raw);
// The localized name of the choice, table "Veltan" ("Hold Right Super", "Off").
std::string label(HoldKeyChoice choice);
// The key itself as texts name it ("Right Super"); none for off.
std::optional<std::string> holdKeyName(HoldKeyChoice choice);
// The hold key's virtual key code (61 right Option, 54 right Command, 63 fn); none for off.
std::optional<std::uint16_t> holdKeyCode(HoldKeyChoice choice);
// Whether this desktop can watch the key: false for fn (and for off, which watches nothing).
bool isAvailableOnDesktop(HoldKeyChoice choice);

}  // namespace dovra
