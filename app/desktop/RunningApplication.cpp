#include "desktop/RunningApplication.hpp"

#include "desktop/X11Display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

namespace dovra {
namespace {

// The desktop-file ids a window may name, in the order they are trusted.
constexpr const char* kDesktopFileProperties[] = {"_GTK_APPLICATION_ID",
                                                  "_KDE_NET_WM_DESKTOP_FILE"};

// Property reads of a window that may be destroyed at any moment answer BadWindow. Xlib's
// handler is process-wide (and its default ends the program), so it is swapped in only around
// our reads and passes on every error of another connection.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display) {
        trapDisplay_ = display;
        previous_ = XSetErrorHandler(&ErrorTrap::handle);
    }
    ~ErrorTrap() {
        XSetErrorHandler(previous_);
        trapDisplay_ = nullptr;
        previous_ = nullptr;
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    static int handle(Display* display, XErrorEvent* error) {
        if (display == trapDisplay_) return 0;
        return previous_ != nullptr ? previous_(display, error) : 0;
    }
    static inline Display* trapDisplay_ = nullptr;
    static inline XErrorHandler previous_ = nullptr;
};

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

// A text property (UTF8_STRING or STRING) up to 1 KiB; empty when unset.
std::string textProperty(Display* display, Window window, const char* name) {
    const Atom property = XInternAtom(display, name, True);
    if (property == None) return {};
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, window, property, 0, 256, False, AnyPropertyType,
                                          &actualType, &actualFormat, &items, &after, &data);
    std::string value;
    if (status == Success && actualFormat == 8 && data != nullptr) {
        value.assign(reinterpret_cast<const char*>(data), items);
        // Some writers end the text with its terminator.
        if (const auto end = value.find('\0'); end != std::string::npos) value.resize(end);
    }
    if (data != nullptr) XFree(data);
    return value;
}

}  // namespace

bool RunningApplication::isThisProgram() const { return processID == static_cast<int>(::getpid()); }

std::optional<std::string> applicationIdentifier(std::string_view desktopFileID,
                                                 std::string_view windowClass) {
    constexpr std::string_view kDesktopEnding = ".desktop";
    if (desktopFileID.size() > kDesktopEnding.size() && desktopFileID.ends_with(kDesktopEnding)) {
        desktopFileID.remove_suffix(kDesktopEnding.size());
    }
    if (!desktopFileID.empty()) return std::string(desktopFileID);
    if (!windowClass.empty()) return std::string(windowClass);
    return std::nullopt;
}

std::optional<RunningApplication> frontApplication() { return frontApplication(x11Display()); }

std::optional<RunningApplication> frontApplication(Display* display) {
    if (display == nullptr) return std::nullopt;
    ErrorTrap trap(display);
    const auto active =
        cardinalProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    RunningApplication app;
    app.window = *active;
    if (const auto pid = cardinalProperty(display, *active, "_NET_WM_PID", XA_CARDINAL)) {
        app.processID = static_cast<int>(*pid);
    }
    XClassHint hint{};
    if (XGetClassHint(display, *active, &hint) != 0) {
        if (hint.res_class != nullptr) app.windowClass = hint.res_class;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    std::string desktopFileID;
    for (const char* property : kDesktopFileProperties) {
        desktopFileID = textProperty(display, *active, property);
        if (!desktopFileID.empty()) break;
    }
    app.bundleIdentifier = applicationIdentifier(desktopFileID, app.windowClass);
    return app;
}

}  // namespace dovra
