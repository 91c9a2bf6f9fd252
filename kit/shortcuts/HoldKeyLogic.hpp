#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/Clock.hpp"
#include "shortcuts/DoubleTap.hpp"
#include "shortcuts/HoldState.hpp"

namespace dovra {

class MainQueue;

// Push-to-talk on one key, free of any window system: holding the key for the hold delay
// with nothing else pressed starts a dictation and releasing it ends it; a double tap starts a
// hands-free dictation that the next press ends; another key or a click during the hold delay
// cancels the start, so shortcuts that share the modifier never dictate. The desktop layer
// feeds it events; the hold delay runs on the injected clock and fires on the main queue.
// Main thread only.
class HoldKeyLogic {
public:
    static constexpr Clock::Duration kHoldDelay = std::chrono::milliseconds(180);

    HoldKeyLogic(std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> mainQueue);
    ~HoldKeyLogic();
    HoldKeyLogic(const HoldKeyLogic&) = delete;
    HoldKeyLogic& operator=(const HoldKeyLogic&) = delete;

    // Start a dictation; answers whether a recording was started.
    std::function<bool()> onPress = [] { return false; };
    // End the dictation.
    std::function<void()> onRelease = [] {};
    // Whether a dictation is recording now.
    std::function<bool()> isRecording = [] { return false; };
    // Whether keyboard input is secured (a password prompt): presses never count as taps.
    std::function<bool()> isSecureInput = [] { return false; };

    Clock::Duration holdDelay = kHoldDelay;

    // The hold key went down (repeats of a held key are ignored) or up.
    void keyPressed();
    void keyReleased();
    // Another key or a mouse click (the scroll wheel is not a click).
    void interrupt();
    // Another application became active: a tap before it cannot pair with a press after it.
    void forgetTap();
    // An operation ended: hands-free mode never outlives its dictation.
    void endHandsFree();
    // Back to the initial state, the pending hold dropped.
    void reset();

    const HoldState& state() const { return state_; }
    const DoubleTap& taps() const { return taps_; }
    bool ownsRecording() const { return ownsRecording_; }
    bool holdPending() const { return pendingId_ != 0; }

private:
    void schedule();
    void cancelPending();
    void fire(std::uint64_t id);

    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<MainQueue> mainQueue_;
    // Lets a posted hold find this object only while it lives.
    std::shared_ptr<HoldKeyLogic*> self_;
    HoldState state_;
    DoubleTap taps_;
    bool ownsRecording_ = false;
    TimerHandle pendingTimer_;
    std::uint64_t pendingId_ = 0;
    std::uint64_t nextId_ = 1;
};

}  // namespace dovra
