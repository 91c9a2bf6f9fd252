/*
 * Answers from one modifier event whether the hold key is down, taking the key code first and then
 * that key's own device bit.
 */
#include "shortcuts/MacHoldKey.hpp"

namespace dovra::MacHoldKey {

std::optional<bool> isDown(std::uint16_t holdKeyCode, std::uint16_t eventKeyCode,
                           std::uint64_t modifierFlags) {
    if (eventKeyCode != holdKeyCode) {
        return std::nullopt;
    }
    switch (holdKeyCode) {
        case kRightCommand:
            return (modifierFlags & 0x10) != 0;
        case kRightOption:
            // Flags of 0x50 hold both bits.
            return (modifierFlags & 0x40) != 0;
        default:
            return std::nullopt;
    }
}

}  // namespace dovra::MacHoldKey
