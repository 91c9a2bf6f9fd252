#include "desktop/HoldKeyMonitor.hpp"

#include "desktop/InjectedKeys.hpp"
#include "desktop/X11InputConnection.hpp"
#include "shortcuts/HoldKey.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>

namespace dovra {

HoldKeyMonitor::HoldKeyMonitor(std::shared_ptr<X11InputConnection> connection,
                               std::shared_ptr<const Clock> clock,
                               std::shared_ptr<MainQueue> mainQueue)
    : connection_(std::move(connection)), logic_(std::move(clock), std::move(mainQueue)) {}

HoldKeyMonitor::~HoldKeyMonitor() { stop(); }

void HoldKeyMonitor::start() {
    stop();
    if (!keyCode || !connection_ || connection_->status() != DesktopInputStatus::ready) {
        return;
    }
    KeySym wanted = NoSymbol;
    if (*keyCode == keycode::kRightSuper) {
        wanted = XK_Super_R;
    } else if (*keyCode == keycode::kRightAlt) {
        wanted = XK_Alt_R;
    } else {
        return;  // fn never reaches X11
    }
    Display* display = connection_->display();
    int minKeycode = 0;
    int maxKeycode = 0;
    XDisplayKeycodes(display, &minKeycode, &maxKeycode);
    for (int code = minKeycode; code <= maxKeycode; ++code) {
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0) == wanted) {
            holdKeycodes_.push_back(static_cast<unsigned>(code));
        }
    }
    if (holdKeycodes_.empty()) {
        return;  // this keyboard layout has no such key
    }
    handlerToken_ = connection_->addEventHandler([this](XEvent& event) { handle(event); });
    select(true);
}

void HoldKeyMonitor::stop() {
    if (handlerToken_ != 0) {
        select(false);
        connection_->removeEventHandler(handlerToken_);
        handlerToken_ = 0;
    }
    holdKeycodes_.clear();
    logic_.reset();
}

void HoldKeyMonitor::select(bool on) {
    Display* display = connection_->display();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
    }
    XIEventMask mask;
    // Master devices only: each physical event arrives once, whichever keyboard sent it.
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    XISelectEvents(display, connection_->rootWindow(), &mask, 1);
    // A round trip, not a flush: only once the server has the selection does a press count,
    // and the user's first press after choosing the key may come at once, from another client
    // whose requests are not ordered with ours.
    XSync(display, False);
    connection_->drainLater();
}

void HoldKeyMonitor::handle(XEvent& event) {
    if (event.type != GenericEvent || event.xcookie.extension != connection_->xinputOpcode() ||
        !event.xcookie.data) {
        return;
    }
    const int type = event.xcookie.evtype;
    if (type != XI_RawKeyPress && type != XI_RawKeyRelease && type != XI_RawButtonPress) {
        return;
    }
    ++eventsHandled_;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    const auto detail = static_cast<unsigned>(raw->detail);
    if (type == XI_RawButtonPress) {
        // Buttons 4 to 7 are the scroll wheel's steps: scrolling is no click.
        if (detail < 4 || detail > 7) {
            logic_.interrupt();
        }
        return;
    }
    const bool press = type == XI_RawKeyPress;
    if (InjectedKeys::consume(detail, press)) {
        return;
    }
    const bool holdKey =
        std::find(holdKeycodes_.begin(), holdKeycodes_.end(), detail) != holdKeycodes_.end();
    if (holdKey) {
        if (press) {
            logic_.keyPressed();
        } else {
            logic_.keyReleased();
        }
        return;
    }
    if (press) {
        logic_.interrupt();
        return;
    }
    // Letting go of another modifier also counts, as pressing it does.
    const KeySym keysym =
        XkbKeycodeToKeysym(connection_->display(), static_cast<KeyCode>(detail), 0, 0);
    if (IsModifierKey(keysym)) {
        logic_.interrupt();
    }
}

}  // namespace dovra
