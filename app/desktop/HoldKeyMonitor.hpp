#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "shortcuts/HoldKeyLogic.hpp"
#include "shortcuts/KeyCode.hpp"

union _XEvent;

namespace dovra {

class Clock;
class MainQueue;
class X11InputConnection;

// Push-to-talk on one modifier key of the whole desktop: XInput2 raw key and button events
// of the root window feed the hold logic (hold after 0.18 s, double tap for hands-free, other
// keys and clicks interrupt, the scroll wheel does not). Keys this program synthesizes are
// announced through InjectedKeys and never reach the logic. Main thread only.
class HoldKeyMonitor {
public:
    HoldKeyMonitor(std::shared_ptr<X11InputConnection> connection,
                   std::shared_ptr<const Clock> clock, std::shared_ptr<MainQueue> mainQueue);
    ~HoldKeyMonitor();
    HoldKeyMonitor(const HoldKeyMonitor&) = delete;
    HoldKeyMonitor& operator=(const HoldKeyMonitor&) = delete;

    // Set onPress, onRelease and isRecording here before start().
    HoldKeyLogic& logic() { return logic_; }
    const HoldKeyLogic& logic() const { return logic_; }

    // The hold key as a stored key code: right Super (Super_R) or right Alt (Alt_R); Fn has no
    // X11 key and watches nothing; absent is off.
    std::optional<std::uint16_t> keyCode = keycode::kRightSuper;

    // Stops, then watches the key when there is one this desktop can see. Returns once the
    // server sends the raw events, so a press right after it counts.
    void start();
    // Stops watching and returns the logic to its initial state; the server has stopped
    // sending the raw events when it returns.
    void stop();
    void forgetTap() { logic_.forgetTap(); }
    void endHandsFree() { logic_.endHandsFree(); }

    bool isWatching() const { return handlerToken_ != 0; }
    // Raw events handled so far (tests wait on it).
    std::uint64_t eventsHandled() const { return eventsHandled_; }

private:
    void handle(_XEvent& event);
    void select(bool on);

    std::shared_ptr<X11InputConnection> connection_;
    HoldKeyLogic logic_;
    std::vector<unsigned> holdKeycodes_;
    int handlerToken_ = 0;
    std::uint64_t eventsHandled_ = 0;
};

}  // namespace dovra
