#pragma once

namespace dovra {

// Hold-to-talk as a state machine: the hold key's presses and releases, the end of the hold
// delay and any other key or click go in; what the caller must do comes out.
struct HoldState {
    enum class Action { none, schedule, cancelPending, pressed, released };

    bool down = false;    // the hold key is down
    bool active = false;  // the hold was recognised and recording asked for

    Action keyChanged(bool isDown);
    Action delayElapsed();
    // Another key or a click; changes nothing.
    Action interrupted() const;
    void reset();

    bool operator==(const HoldState&) const = default;
};

}  // namespace dovra
