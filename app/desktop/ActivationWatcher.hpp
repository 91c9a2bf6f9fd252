#pragma once

#include "desktop/RunningApplication.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dovra {

class X11InputConnection;

// Tells when another application comes to the front: the window manager's _NET_ACTIVE_WINDOW
// on the root window passes to a window of a process other than the one in front before (by
// _NET_WM_PID; a window without one counts as its own application). A switch between windows
// of one process is no activation; this program's own windows are reported like any other
// (RunningApplication::isThisProgram tells them apart). Event-driven through the connection's
// socket; the callback runs on a later turn of the main queue. One per connection (it selects
// the root window's property changes there and puts the selection back when it goes). Main
// thread only.
class ActivationWatcher {
public:
    using Handler = std::function<void(const RunningApplication& application)>;

    // Watches from now on; the application in front now is the one the first switch is
    // measured from. Watches nothing when the connection is not ready.
    ActivationWatcher(std::shared_ptr<X11InputConnection> connection, Handler onActivated);
    ~ActivationWatcher();
    ActivationWatcher(const ActivationWatcher&) = delete;
    ActivationWatcher& operator=(const ActivationWatcher&) = delete;

    bool isWatching() const;
    // The application in front as last read; none before any window was active.
    std::optional<RunningApplication> front() const;

    // What the events handled so far say is in front: `application` is none while no window
    // is active. Nothing while a change heard is still to be read, or when not watching. The
    // events come in order with the hot keys' on a shared connection, so in a hot key's action
    // this is the front at its press or later, with no question to the server.
    struct Heard {
        std::optional<RunningApplication> application;
    };
    std::optional<Heard> frontAsHeard() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dovra
