/*
 * Tracks one hold through two flags, down and active, and returns the action the caller must carry
 * out. active is set only while down is, and a release clears both.
 */
#include "shortcuts/HoldState.hpp"

namespace dovra {

HoldState::Action HoldState::keyChanged(bool isDown) {
    if (isDown) {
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
    if (active) {
        active = false;
        return Action::released;
    }
    // Released before the delay ended, so there is no recording to end, only a start to drop.
    return Action::cancelPending;
}

HoldState::Action HoldState::delayElapsed() {
    if (down && !active) {
        active = true;
        return Action::pressed;
    }
    return Action::none;
}

// The key stays down in this state, so the caller must drop its timer; otherwise delayElapsed()
// would still report a press.
HoldState::Action HoldState::interrupted() const {
    return down && !active ? Action::cancelPending : Action::none;
}

void HoldState::reset() {
    down = false;
    active = false;
}

}  // namespace dovra
