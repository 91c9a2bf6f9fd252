#pragma once

// What a user's hands and eyes do on a private desktop, for checks that drive the real program
// from outside: the session bus's names, the accessibility tree of a process (controls found
// by their accessible names), and the keyboard and mouse played through XTest. Join the
// desktop's session (PrivateDesktop) before using any of it.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/types.h>

#include <atspi/atspi.h>

// X11 last: its macros (None, Bool, Status) clash with other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dovra::test {

// ---- the session bus ----

inline bool nameHasOwner(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The desktop's accessibility switch, as a settings panel turns it on; it starts the
// accessibility bus through the session bus.
inline bool switchAccessibilityOn() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// ---- the accessibility tree ----

struct GObjectRelease {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
using Accessible = std::unique_ptr<AtspiAccessible, GObjectRelease>;

inline std::string nameOf(AtspiAccessible* object) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(object, &error);
    g_clear_error(&error);
    std::string result = name != nullptr ? name : "";
    g_free(name);
    return result;
}

inline AtspiRole roleOf(AtspiAccessible* object) {
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(object, &error);
    g_clear_error(&error);
    return role;
}

inline bool hasState(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (states == nullptr) return false;
    const bool has = atspi_state_set_contains(states, state) != FALSE;
    g_object_unref(states);
    return has;
}

// The application on the accessibility bus that runs in process `pid`.
inline Accessible applicationOf(pid_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return nullptr;
    Accessible found;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count && !found; ++i) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, i, &error);
        g_clear_error(&error);
        if (application == nullptr) continue;
        const guint owner = atspi_accessible_get_process_id(application, &error);
        g_clear_error(&error);
        if (static_cast<pid_t>(owner) == pid) {
            found.reset(application);
        } else {
            g_object_unref(application);
        }
    }
    g_object_unref(desktop);
    return found;
}

// Walks a tree depth first; `visit` answers true to stop there (it then keeps the object).
inline bool walk(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& visit,
                 int depth = 0) {
    if (depth > 40) return false;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(node, &error);
    g_clear_error(&error);
    for (gint i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        g_clear_error(&error);
        if (child == nullptr) continue;
        if (visit(child)) return true;
        const bool stopped = walk(child, visit, depth + 1);
        g_object_unref(child);
        if (stopped) return true;
    }
    return false;
}

// The showing control of process `pid` whose accessible name is `name` and, when given, for
// which `also` holds (two controls can read alike).
inline Accessible showingControl(pid_t pid, const std::string& name,
                                 const std::function<bool(AtspiAccessible*)>& also = {}) {
    Accessible application = applicationOf(pid);
    if (!application) return nullptr;
    Accessible found;
    walk(application.get(), [&](AtspiAccessible* node) {
        if (nameOf(node) != name || !hasState(node, ATSPI_STATE_SHOWING)) return false;
        if (also && !also(node)) return false;
        found.reset(node);
        return true;
    });
    return found;
}

// The showing descendant of `node` named `name`; null when none.
inline Accessible showingDescendant(AtspiAccessible* node, const std::string& name) {
    Accessible found;
    walk(node, [&](AtspiAccessible* child) {
        if (nameOf(child) != name || !hasState(child, ATSPI_STATE_SHOWING)) return false;
        found.reset(child);
        return true;
    });
    return found;
}

// The names of the showing labels of process `pid`: what a failed form has to say.
inline std::string showingLabels(pid_t pid) {
    Accessible application = applicationOf(pid);
    if (!application) return "the program is not on the accessibility bus";
    std::string labels;
    walk(application.get(), [&](AtspiAccessible* node) {
        GError* error = nullptr;
        const AtspiRole role = atspi_accessible_get_role(node, &error);
        g_clear_error(&error);
        if (role == ATSPI_ROLE_LABEL && hasState(node, ATSPI_STATE_SHOWING)) {
            const std::string name = nameOf(node);
            if (!name.empty()) labels += (labels.empty() ? "'" : ", '") + name + "'";
        }
        return false;
    });
    return labels.empty() ? "no labels showing" : "labels " + labels;
}

inline std::string textOf(AtspiAccessible* object) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (text == nullptr) return "";
    GError* error = nullptr;
    gchar* content = atspi_text_get_text(text, 0, -1, &error);
    g_clear_error(&error);
    std::string result = content != nullptr ? content : "";
    g_free(content);
    g_object_unref(text);
    return result;
}

inline int characterCount(AtspiAccessible* object) {
    AtspiText* text = atspi_accessible_get_text_iface(object);
    if (text == nullptr) return -1;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    g_clear_error(&error);
    g_object_unref(text);
    return count;
}

// ---- the user's keyboard and mouse, through XTest ----

class User {
public:
    explicit User(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    }
    ~User() { XCloseDisplay(display_); }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // Clicks the middle of a control, where the screen shows it.
    bool click(AtspiAccessible* control) {
        AtspiComponent* component = atspi_accessible_get_component_iface(control);
        if (component == nullptr) return false;
        GError* error = nullptr;
        AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
        g_clear_error(&error);
        g_object_unref(component);
        if (box == nullptr) return false;
        const int x = box->x + box->width / 2;
        const int y = box->y + box->height / 2;
        const bool visible = box->width > 0 && box->height > 0;
        g_free(box);
        if (!visible) return false;
        XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display_, 1, True, CurrentTime);
        XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        XSync(display_, False);
        return true;
    }

    void key(KeySym symbol, bool press) {
        const KeyCode code = XKeysymToKeycode(display_, symbol);
        if (code == 0) throw std::runtime_error("no key for keysym " + std::to_string(symbol));
        XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
        XSync(display_, False);
    }

    void tap(KeySym symbol) {
        key(symbol, true);
        key(symbol, false);
    }

    // Types printable ASCII; Latin-1 keysyms are the characters' own codes.
    void type(const std::string& text) {
        for (const unsigned char c : text) {
            const KeySym symbol = static_cast<KeySym>(c);
            const KeyCode code = XKeysymToKeycode(display_, symbol);
            if (code == 0) throw std::runtime_error(std::string("no key types '") + char(c) + "'");
            const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != symbol;
            if (shifted) key(XK_Shift_L, true);
            XTestFakeKeyEvent(display_, code, True, CurrentTime);
            XTestFakeKeyEvent(display_, code, False, CurrentTime);
            if (shifted) key(XK_Shift_L, false);
            XSync(display_, False);
        }
    }

    // Asks the window manager to bring the largest shown window of process `pid` to the
    // front, as a taskbar would; false when the process shows none.
    bool activate(pid_t pid) {
        const Window root = DefaultRootWindow(display_);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, root, XInternAtom(display_, "_NET_CLIENT_LIST", False), 0,
                               4096, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) != Success) {
            return false;
        }
        Window chosen = 0;
        long largest = 0;
        for (unsigned long i = 0; format == 32 && i < count; ++i) {
            const Window window = reinterpret_cast<unsigned long*>(data)[i];
            if (static_cast<pid_t>(windowProperty(window, "_NET_WM_PID")) != pid) continue;
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, window, &attributes) == 0 ||
                attributes.map_state != IsViewable) {
                continue;
            }
            const long area = static_cast<long>(attributes.width) * attributes.height;
            if (area > largest) {
                largest = area;
                chosen = window;
            }
        }
        if (data != nullptr) XFree(data);
        if (chosen == 0) return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = chosen;
        event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;  // from a pager: the user's own wish
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
        XSync(display_, False);
        return true;
    }

    // The process of the window in front (_NET_ACTIVE_WINDOW, _NET_WM_PID); 0 for none.
    pid_t frontProcess() {
        const Window active = windowProperty(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
        if (active == 0) return 0;
        return static_cast<pid_t>(windowProperty(active, "_NET_WM_PID"));
    }

private:
    unsigned long windowProperty(Window window, const char* name) {
        const Atom property = XInternAtom(display_, name, False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(display_, window, property, 0, 1, False, AnyPropertyType, &type,
                               &format, &items, &after, &data) == Success &&
            items == 1 && format == 32) {
            value = *reinterpret_cast<unsigned long*>(data);
        }
        if (data != nullptr) XFree(data);
        return value;
    }

    Display* display_;
};

}  // namespace dovra::test
