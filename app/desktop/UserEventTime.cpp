/*
 * Supplies X server timestamps for window activation and writes them to windows. A Scope records
 * the time of the event being handled in a shared variable; forRequest uses that, or else asks the
 * server through a probe connection that is opened on demand and kept. stamp and activate then
 * hand the chosen time to the window manager over the program's main display connection. Both the
 * variable and the probe are shared without locks.
 */
#include "desktop/UserEventTime.hpp"

#include "desktop/X11Display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace dovra::UserEventTime {

namespace {

// Zero stands for "no event being handled", which is what sends forRequest to the server.
unsigned long handled = 0;

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void setUserTime(Display* display, Window window, unsigned long time) {
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value
    // must stay an unsigned long.
    const unsigned long value = time;
    XChangeProperty(display, window, atom(display, "_NET_WM_USER_TIME"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

Window lookUpUserTimeWindow(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(display, window, atom(display, "_NET_WM_USER_TIME_WINDOW"), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        // The property is set by clients, so its type, format and count are checked before the
        // data is read as a window ID.
        if (type == XA_WINDOW && format == 32 && count == 1) {
            found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        XFree(data);
    }
    return found;
}

}  // namespace

unsigned long current() { return handled; }

// Scopes must end in reverse order of creation. With 500 outside and 800 inside, current() gives
// 800, then 500 again, then 0.
Scope::Scope(unsigned long time) : previous_(handled) { handled = time; }

Scope::~Scope() { handled = previous_; }

namespace {

// A connection of its own to the program's display and an unseen window on it whose property
// changes tell the server's time. Kept open: opening one costs more than the question.
struct TimeProbe {
    std::string display;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t marker = 0;

    ~TimeProbe() { close(); }

    void close() {
        if (connection != nullptr) xcb_disconnect(connection);
        connection = nullptr;
        window = 0;
    }

    bool open(const std::string& name) {
        close();
        display = name;
        int screenNumber = 0;
        connection = xcb_connect(name.c_str(), &screenNumber);
        // xcb_connect returns an object even when it fails, and that object still has to be
        // disconnected, so the failure path goes through close().
        if (xcb_connection_has_error(connection) != 0) {
            close();
            return false;
        }
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // Steps to the screen named by the display string, since a window needs that screen's root
        // as its parent.
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem == 0) {
            close();
            return false;
        }
        // The window is never mapped; it exists to carry a property, and it selects property
        // changes so that the server reports them back.
        window = xcb_generate_id(connection);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screens.data->root, -10, -10, 1,
                          1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                          XCB_CW_EVENT_MASK, &events);
        static constexpr const char* kMarker = "_DOVRA_TIME_PROBE";
        xcb_intern_atom_reply_t* interned = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(kMarker)),
                            kMarker),
            nullptr);
        if (interned == nullptr) {
            close();
            return false;
        }
        marker = interned->atom;
        std::free(interned);
        return true;
    }

    // The time of a property change made now; 0 when the connection is gone.
    unsigned long ask() {
        // Appending zero bytes leaves the property's content as it is, yet the server still sends
        // a PropertyNotify with its current time. The flush is needed before waiting, or the
        // request could sit in the output buffer.
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, window, marker, XCB_ATOM_STRING, 8, 0,
                            nullptr);
        xcb_flush(connection);
        while (xcb_generic_event_t* event = xcb_wait_for_event(connection)) {
            // The mask removes the bit that marks events sent by other clients. The window field
            // is read only after the type matches, and the time is copied out before the event is
            // freed.
            const bool notice = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            const unsigned long time = notice && change->window == window ? change->time : 0;
            std::free(event);
            if (time != 0) return time;
        }
        // A null event means the connection broke. Closing resets the pointer, so the next
        // openProbe connects anew.
        close();
        return 0;
    }
};

TimeProbe& probe() {
    static TimeProbe instance;
    return instance;
}

// The probe on the program's display, opened again when that display changed or the
// connection broke; null without X11.
TimeProbe* openProbe() {
    Display* display = x11Display();
    if (display == nullptr) return nullptr;
    TimeProbe& shared = probe();
    const std::string name = DisplayString(display);
    if (shared.connection == nullptr || shared.display != name) {
        if (!shared.open(name)) return nullptr;
    }
    return &shared;
}

}  // namespace

unsigned long serverTime() {
    TimeProbe* shared = openProbe();
    return shared != nullptr ? shared->ask() : 0;
}

void prepare() { openProbe(); }

unsigned long forRequest() {
    // Costs no round trip inside a Scope; outside one it waits for the server.
    const unsigned long now = current();
    return now != 0 ? now : serverTime();
}

void stamp(unsigned long window, unsigned long time) {
    stamp(window, userTimeWindow(window), time);
}

unsigned long userTimeWindow(unsigned long window) {
    Display* display = x11Display();
    if (display == nullptr || window == 0) return 0;
    return lookUpUserTimeWindow(display, window);
}

void stamp(unsigned long window, unsigned long userTimeWindow, unsigned long time) {
    Display* display = x11Display();
    // A zero time is not written: window managers read a user time of 0 as a wish not to get the
    // focus when the window is mapped.
    if (display == nullptr || window == 0 || time == 0) return;
    setUserTime(display, window, time);
    if (userTimeWindow != 0) setUserTime(display, userTimeWindow, time);
    XFlush(display);
}

void activate(unsigned long window, unsigned long time) {
    Display* display = x11Display();
    if (display == nullptr || window == 0) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // from an application, which the manager may refuse
    event.xclient.data.l[1] = static_cast<long>(time);
    event.xclient.data.l[2] = 0;
    // The message goes to the root window with the substructure masks because that is where a
    // window manager listens for such requests.
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace dovra::UserEventTime
