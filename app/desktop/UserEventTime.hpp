#pragma once

namespace dovra {

// The X server time of the user's action that asked for a window. Window managers keep a
// window from taking the keyboard unless it shows a time no older than the user's last input
// elsewhere (focus-stealing prevention), so a panel opened by a shortcut or a command carries
// the time of that shortcut or command. Main thread only; every call is a no-op without X11.
namespace UserEventTime {

// The time of the input event being handled now (a global shortcut's press); 0 outside one.
unsigned long current();

// Marks the input event being handled for as long as it lives (nested scopes restore).
class Scope {
public:
    explicit Scope(unsigned long time);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    unsigned long previous_;
};

// The server's time now, read from a property change on a private window of a connection of
// its own (Qt's own connection would have to give up the events it reads); 0 without X11.
unsigned long serverTime();

// Opens that connection ahead of time (it stays open), so serverTime() costs one round trip.
void prepare();

// current() inside an input event, else serverTime(): a request from the bus or the command
// line counts from when it arrived.
unsigned long forRequest();

// Stamps the unmapped top-level `window` (and the user-time window it names, which is where
// the window manager looks when there is one) with `time`. Call it before mapping and again
// after: the toolkit writes its own last event time on the way, which may be older.
void stamp(unsigned long window, unsigned long time);

// The user-time window `window` names; 0 when none. Looked up once, stamp() below skips the
// round trip.
unsigned long userTimeWindow(unsigned long window);
void stamp(unsigned long window, unsigned long userTimeWindow, unsigned long time);

// Asks the window manager to activate `window` as the application's answer to input at `time`.
void activate(unsigned long window, unsigned long time);

}  // namespace UserEventTime

}  // namespace dovra
