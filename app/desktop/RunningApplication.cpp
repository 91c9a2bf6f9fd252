#include "desktop/RunningApplication.hpp"

#include "desktop/X11Display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

namespace dovra {
namespace {

// The first item of a 32-bit property, or nothing.
std::optional<unsigned long> cardinalProperty(Display* display, Window window, const char* name,
                                              Atom type) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return std::nullopt;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType,
                                          &actualFormat, &items, &after, &data);
    std::optional<unsigned long> value;
    if (status == Success && actualFormat == 32 && items >= 1 && data != nullptr) {
        value = reinterpret_cast<unsigned long*>(data)[0];
    }
    if (data != nullptr) XFree(data);
    return value;
}

}  // namespace

bool RunningApplication::isThisProgram() const { return processID == static_cast<int>(::getpid()); }

std::optional<RunningApplication> frontApplication() {
    Display* display = x11Display();
    if (display == nullptr) return std::nullopt;
    const auto active =
        cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    RunningApplication app;
    app.window = *active;
    // A window that vanished in between answers BadWindow; the handler Qt installs reports it
    // without ending the program.
    if (const auto pid = cardinalProperty(display, *active, "_NET_WM_PID", XA_CARDINAL)) {
        app.processID = static_cast<int>(*pid);
    }
    XClassHint hint{};
    if (XGetClassHint(display, *active, &hint) != 0) {
        if (hint.res_class != nullptr) app.windowClass = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    return app;
}

}  // namespace dovra
