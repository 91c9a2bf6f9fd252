/*
 * Decides from press and release times whether a press is ordinary, starts hands-free mode or ends
 * it. press() and release() must alternate, since each leaves state for the other: release()
 * records a short tap, and the next press() measures its gap from there.
 */
#include "shortcuts/DoubleTap.hpp"

namespace dovra {

DoubleTap::Press DoubleTap::press(bool secure, Clock::TimePoint time) {
    typed = secure;
    if (handsFree) {
        handsFree = false;
        swallowRelease = true;
        lastTapEnd.reset();
        return Press::stopHandsFree;
    }
    // With a tap released at 1.00 s, a press at 1.35 s still pairs with it; one at 1.36 s begins a
    // new ordinary press.
    if (secure || !lastTapEnd || time - *lastTapEnd > kDoubleTapGap) {
        pressStart = time;
        return Press::ordinary;
    }
    handsFree = true;
    swallowRelease = true;
    lastTapEnd.reset();
    return Press::startHandsFree;
}

bool DoubleTap::release(bool wasActive, bool secure, Clock::TimePoint time) {
    bool swallowed = false;
    // The release belonging to a press that switched hands-free mode is used up here and never
    // becomes a tap itself.
    if (swallowRelease) {
        swallowRelease = false;
        swallowed = true;
    } else if (wasActive || secure || typed || !pressStart || time - *pressStart >= kTapLimit) {
        lastTapEnd.reset();
    } else {
        lastTapEnd = time;
    }
    pressStart.reset();
    typed = false;
    return swallowed;
}

}  // namespace dovra
