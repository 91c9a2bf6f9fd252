#pragma once

#include <cstdint>
#include <optional>

namespace dovra::MacHoldKey {

inline constexpr std::uint16_t kRightCommand = 54;
inline constexpr std::uint16_t kRightOption = 61;
inline constexpr std::uint16_t kFunction = 63;

// Whether the hold key is down after a modifier event: nothing when the event is for another
// key or the hold key is not a right-hand Command or Option key. Reads the right-hand key's own
// device bit, so the left-hand key never counts as the hold key.
std::optional<bool> isDown(std::uint16_t holdKeyCode, std::uint16_t eventKeyCode,
                           std::uint64_t modifierFlags);

}  // namespace dovra::MacHoldKey
