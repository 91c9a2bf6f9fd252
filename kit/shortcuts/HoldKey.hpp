#pragma once

#include <cstdint>
#include <optional>

#include "shortcuts/KeyCode.hpp"

namespace dovra::HoldKey {

// Whether the hold key is down after a modifier event: nothing when the event is for another
// key or the hold key is not the right-hand Super or Alt key. Reads the right-hand key's own
// device bit, so the left-hand key never counts as the hold key.
std::optional<bool> isDown(std::uint16_t holdKeyCode, std::uint16_t eventKeyCode,
                           std::uint64_t modifierFlags);

}  // namespace dovra::HoldKey
