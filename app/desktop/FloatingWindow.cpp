/*
 * Rewrites the properties a window manager reads from an X11 window so that it treats the window
 * as a floating panel. The two marking calls differ only in the input flag they hand to one shared
 * routine, which reads the hints, protocols and states already there and writes them back changed,
 * so other entries survive. Without an X display each call returns early.
 */
#include "desktop/FloatingWindow.hpp"

#include "desktop/X11Display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dovra {

namespace {

void markFloating(Display* display, unsigned long window, bool input);

}  // namespace

void markFloatingWindow(unsigned long window) {
    Display* display = x11Display();
    if (display == nullptr || window == 0) return;
    markFloating(display, window, false);
}

void markFocusableFloatingWindow(unsigned long window) {
    Display* display = x11Display();
    if (display == nullptr || window == 0) return;
    markFloating(display, window, true);
}

bool hasCompositor() {
    Display* display = x11Display();
    if (display == nullptr) return false;
    // The selection name ends in the screen number, _NET_WM_CM_S0 for screen 0; a compositing
    // manager owns it while it runs.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None;
}

namespace {

void markFloating(Display* display, unsigned long window, bool input) {
    XWMHints* hints = XGetWMHints(display, window);
    XWMHints fresh{};
    // A window without WM_HINTS gives null, so the zeroed local stands in; only the struct Xlib
    // allocated is freed.
    XWMHints* target = hints != nullptr ? hints : &fresh;
    target->flags |= InputHint;
    target->input = input ? True : False;
    XSetWMHints(display, window, target);
    if (hints != nullptr) XFree(hints);

    // Without WM_TAKE_FOCUS and with input false the window is "no input": the window manager
    // neither focuses it nor asks it to take the focus.
    const Atom takeFocus = XInternAtom(display, "WM_TAKE_FOCUS", False);
    Atom* protocols = nullptr;
    int count = 0;
    if (!input && XGetWMProtocols(display, window, &protocols, &count) != 0) {
        std::vector<Atom> kept;
        for (int i = 0; i < count; ++i) {
            if (protocols[i] != takeFocus) kept.push_back(protocols[i]);
        }
        XSetWMProtocols(display, window, kept.data(), static_cast<int>(kept.size()));
        XFree(protocols);
    }

    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    std::vector<Atom> states;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, state, 0, 1024, False, XA_ATOM, &type, &format, &items,
                           &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_ATOM && format == 32) {
            // Xlib delivers format 32 items as C longs, also where a long has 64 bits, so they are
            // read as Atom and not as 32-bit integers.
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            states.assign(atoms, atoms + items);
        }
        XFree(data);
    }
    for (const char* name : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                             "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        const Atom atom = XInternAtom(display, name, False);
        // Adding only what is missing keeps the list from growing when the window is marked again
        // before each map.
        if (std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
    }
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()),
                    static_cast<int>(states.size()));

    // On every virtual desktop.
    const long everyDesktop = 0xFFFFFFFF;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_DESKTOP", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&everyDesktop), 1);
    XFlush(display);
}

}  // namespace

}  // namespace dovra
