/*
 * Tells a hold from a tap: the first key-down schedules a delay, and the hold becomes active if
 * the key is still down when delayElapsed is called.
 */
#include "shortcuts/MacHoldState.hpp"

namespace dovra {

MacHoldState::Action MacHoldState::keyChanged(bool isDown) {
    if (isDown) {
        // A repeated key-down must not schedule a second delay.
        if (down) {
            return Action::none;
        }
        down = true;
        return Action::schedule;
    }
    if (!down) {
        return Action::none;
    }
    down = false;
    // Released pairs with an earlier pressed; a shorter tap just cancels.
    if (active) {
        active = false;
        return Action::released;
    }
    return Action::cancelPending;
}

MacHoldState::Action MacHoldState::delayElapsed() {
    if (down && !active) {
        active = true;
        return Action::pressed;
    }
    return Action::none;
}

MacHoldState::Action MacHoldState::interrupted() const {
    return down && !active ? Action::cancelPending : Action::none;
}

void MacHoldState::reset() {
    down = false;
    active = false;
}

}  // namespace dovra
