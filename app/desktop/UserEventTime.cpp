#include "desktop/UserEventTime.hpp"

#include "desktop/X11Display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace dovra::UserEventTime {

namespace {

unsigned long handled = 0;

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void setUserTime(Display* display, Window window, unsigned long time) {
    const unsigned long value = time;
    XChangeProperty(display, window, atom(display, "_NET_WM_USER_TIME"), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

Window userTimeWindow(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window found = None;
    if (XGetWindowProperty(display, window, atom(display, "_NET_WM_USER_TIME_WINDOW"), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_WINDOW && format == 32 && count == 1) {
            found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        XFree(data);
    }
    return found;
}

}  // namespace

unsigned long current() { return handled; }

Scope::Scope(unsigned long time) : previous_(handled) { handled = time; }

Scope::~Scope() { handled = previous_; }

unsigned long serverTime() {
    if (x11Display() == nullptr) return 0;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    const Window probe =
        XCreateWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWEventMask, &attributes);
    const Atom marker = atom(display, "_DOVRA_TIME_PROBE");
    XChangeProperty(display, probe, marker, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    // The change's notice carries the time the server processed it.
    XWindowEvent(display, probe, PropertyChangeMask, &event);
    const unsigned long time = event.xproperty.time;
    XDestroyWindow(display, probe);
    XCloseDisplay(display);
    return time;
}

unsigned long forRequest() {
    const unsigned long now = current();
    return now != 0 ? now : serverTime();
}

void stamp(unsigned long window, unsigned long time) {
    Display* display = x11Display();
    if (display == nullptr || window == 0 || time == 0) return;
    setUserTime(display, window, time);
    if (const Window other = userTimeWindow(display, window); other != None) {
        setUserTime(display, other, time);
    }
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
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

}  // namespace dovra::UserEventTime
