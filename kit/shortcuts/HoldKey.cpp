/*
 * Answers whether the hold key is down by testing its device bit in the event's modifier flags, so
 * a single event suffices and no earlier state is kept.
 */
#include "shortcuts/HoldKey.hpp"

namespace dovra::HoldKey {

std::optional<bool> isDown(std::uint16_t holdKeyCode, std::uint16_t eventKeyCode,
                           std::uint64_t modifierFlags) {
    if (eventKeyCode != holdKeyCode) {
        return std::nullopt;
    }
    switch (holdKeyCode) {
        case keycode::kRightSuper:
            return (modifierFlags & keymask::kRightSuperDevice) != 0;
        case keycode::kRightAlt:
            return (modifierFlags & keymask::kRightAltDevice) != 0;
        default:
            return std::nullopt;
    }
}

}  // namespace dovra::HoldKey
