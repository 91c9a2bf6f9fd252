/*
 * Opens a separate X connection, checks that it has the extensions the keys need, and turns its
 * events into hot key actions and handler calls. A socket notifier or an explicit drain empties
 * the event queue; each event then goes to the keyboard mapping, to the hot keys, or to the
 * registered handlers, in that order. Hot key actions are posted to the main queue and looked up
 * again there by id. Deferred callbacks hold a weak reference to self_, so they do nothing once
 * the connection is gone.
 */
#include "desktop/X11InputConnection.hpp"

#include "desktop/UserEventTime.hpp"

#include "foundation/MainQueue.hpp"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>

namespace dovra {

namespace {

// A variable that is set but empty counts as not set.
bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

}  // namespace

std::string_view messageKey(DesktopInputStatus status) {
    switch (status) {
        case DesktopInputStatus::ready:
            return {};
        case DesktopInputStatus::noDisplay:
            return "desktop.keys.noDisplay";
        case DesktopInputStatus::waylandWithoutX:
            return "desktop.keys.wayland";
        case DesktopInputStatus::missingExtension:
            return "desktop.keys.missingExtension";
    }
    return {};
}

// Returns an object even on failure, with the reason in its status, so callers check status()
// instead of the pointer.
std::shared_ptr<X11InputConnection> X11InputConnection::open(std::shared_ptr<MainQueue> mainQueue,
                                                             const std::string& displayName) {
    std::shared_ptr<X11InputConnection> connection(new X11InputConnection());
    connection->mainQueue_ = std::move(mainQueue);
    // A small shared box around the raw pointer. Callbacks lock a weak reference to it, which
    // shows whether the connection still exists without keeping it alive.
    connection->self_ = std::make_shared<X11InputConnection*>(connection.get());
    const bool wayland = envSet("WAYLAND_DISPLAY");
    connection->display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!connection->display_) {
        connection->status_ =
            wayland ? DesktopInputStatus::waylandWithoutX : DesktopInputStatus::noDisplay;
        return connection;
    }
    // The display opened although a Wayland session is running, so this X server is taken to be
    // XWayland.
    connection->xwayland_ = wayland;
    Display* display = connection->display_;

    int event = 0;
    int error = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    int xkbOpcode = 0;
    int xiMajor = 2;
    int xiMinor = 2;
    // The version numbers go in as what this program wants and come back as what the server
    // offers. On failure the display stays open until the destructor, but no notifier is made, so
    // its socket is not watched.
    if (!XQueryExtension(display, "XInputExtension", &connection->xinputOpcode_, &event, &error) ||
        XIQueryVersion(display, &xiMajor, &xiMinor) != Success ||
        !XkbQueryExtension(display, &xkbOpcode, &event, &error, &major, &minor)) {
        connection->status_ = DesktopInputStatus::missingExtension;
        return connection;
    }
    // A held hot key then repeats as presses alone, which are easy to tell from new presses.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display, True, &supported);
    connection->readModifierMasks();
    connection->status_ = DesktopInputStatus::ready;

    // QSocketNotifier needs a Qt application object; without one the owner has to call drain()
    // itself.
    if (QCoreApplication::instance()) {
        connection->notifier_ =
            new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read);
        std::weak_ptr<X11InputConnection*> weak = connection->self_;
        QObject::connect(connection->notifier_, &QSocketNotifier::activated, [weak] {
            if (auto self = weak.lock()) {
                (*self)->drain();
            }
        });
    }
    return connection;
}

X11InputConnection::~X11InputConnection() {
    // Done first, so that a callback still waiting finds nothing to lock. The notifier goes before
    // the display, because it watches the display's socket.
    self_.reset();
    delete notifier_;
    if (display_) {
        XCloseDisplay(display_);
    }
}

unsigned long X11InputConnection::rootWindow() const {
    return display_ ? DefaultRootWindow(display_) : 0;
}

// Finds which modifier bit each key sits on, as the layout decides this. The map is eight rows of
// max_keypermod keycodes, one row per modifier: Super in row 6 gives 1 << 6 = 64, which is
// Mod4Mask.
void X11InputConnection::readModifierMasks() {
    XModifierKeymap* map = XGetModifierMapping(display_);
    auto maskOf = [&](std::initializer_list<KeySym> keysyms) -> unsigned {
        if (!map) {
            return 0;
        }
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < map->max_keypermod; ++i) {
                const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
                for (KeySym keysym : keysyms) {
                    // Unused slots hold 0, and XKeysymToKeycode also returns 0 for a key the
                    // layout lacks; without the zero test those two would match.
                    if (code != 0 && code == XKeysymToKeycode(display_, keysym)) {
                        return 1u << modifier;
                    }
                }
            }
        }
        return 0;
    };
    altMask_ = maskOf({XK_Alt_L, XK_Alt_R, XK_Meta_L});
    superMask_ = maskOf({XK_Super_L, XK_Super_R});
    numLockMask_ = maskOf({XK_Num_Lock});
    scrollLockMask_ = maskOf({XK_Scroll_Lock});
    // Alt and Super fall back to their usual bits. The lock masks may stay 0, which simply leaves
    // nothing to ignore.
    if (altMask_ == 0) altMask_ = Mod1Mask;
    if (superMask_ == 0) superMask_ = Mod4Mask;
    if (map) {
        XFreeModifiermap(map);
    }
}

int X11InputConnection::addEventHandler(EventHandler handler) {
    const int token = nextHandler_++;
    handlers_.emplace(token, std::move(handler));
    return token;
}

void X11InputConnection::removeEventHandler(int token) { handlers_.erase(token); }

void X11InputConnection::drain() {
    if (!display_) {
        return;
    }
    // XNextEvent blocks on an empty queue, so XPending is asked before each read. It also counts
    // events that arrived while earlier ones were handled.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        dispatch(event);
    }
}

void X11InputConnection::drainLater() {
    std::weak_ptr<X11InputConnection*> weak = self_;
    mainQueue_->post([weak] {
        if (auto self = weak.lock()) {
            (*self)->drain();
        }
    });
}

void X11InputConnection::dispatch(XEvent& event) {
    if (event.type == MappingNotify) {
        // A new keyboard layout may move the lock and Alt/Super modifiers.
        XRefreshKeyboardMapping(&event.xmapping);
        readModifierMasks();
        // Handlers don't see mapping changes; those that need the masks read the current values
        // from this object.
        return;
    }
    if (handleHotKeyEvent(event)) {
        return;
    }
    // XInput2 events carry their data separately, and it can be claimed only once. It is fetched
    // here for all the handlers and freed after the last one, so a handler must not keep pointers
    // into it.
    const bool cookie = event.type == GenericEvent && event.xcookie.extension == xinputOpcode_ &&
                        XGetEventData(display_, &event.xcookie);
    // A handler may remove itself or another one.
    const auto handlers = handlers_;
    for (const auto& [token, handler] : handlers) {
        // The loop runs over a copy, so a token is checked against the live map before its call; a
        // handler removed by an earlier one is skipped.
        if (handlers_.count(token)) {
            handler(event);
        }
    }
    if (cookie) {
        XFreeEventData(display_, &event.xcookie);
    }
}

// Returns true for each core key press and release, matched or not, so registered handlers don't
// receive these.
bool X11InputConnection::handleHotKeyEvent(XEvent& event) {
    if (event.type != KeyPress && event.type != KeyRelease) {
        return false;
    }
    const unsigned keycode = event.xkey.keycode;
    if (event.type == KeyRelease) {
        // Without detectable auto-repeat a repeat is a release and a press at the same time.
        if (XPending(display_) > 0) {
            XEvent next;
            XPeekEvent(display_, &next);
            // For a release and a press of one keycode both stamped 5000, the press is taken off
            // the queue too. The key stays in hotKeysDown_, so the repeat neither ends the hold
            // nor fires the action again.
            if (next.type == KeyPress && next.xkey.keycode == keycode &&
                next.xkey.time == event.xkey.time) {
                XNextEvent(display_, &next);
                return true;
            }
        }
        hotKeysDown_.erase(keycode);
        return true;
    }
    ++hotKeyPressesSeen_;
    if (!hotKeysDown_.insert(keycode).second) {
        return true;  // auto-repeat of a held hot key
    }
    const unsigned ignored = LockMask | numLockMask_ | scrollLockMask_;
    // 0xFF keeps the eight modifier bits and drops pointer buttons and layout group. With Num Lock
    // on 0x10, Control held gives 0x14, and 0x14 & ~0x10 = 0x04 matches a hot key registered for
    // Control alone.
    const unsigned state = event.xkey.state & 0xFF & ~ignored;
    for (const auto& [id, entry] : hotKeys_) {
        if (entry.keycode == keycode && entry.modifiers == state) {
            // Only the id and time travel with the post, not the entry, which may be gone by the
            // time it runs.
            std::weak_ptr<X11InputConnection*> weak = self_;
            // Never inside the event handling: on a later turn of the main queue.
            mainQueue_->post([weak, id = id, time = event.xkey.time] {
                if (auto self = weak.lock()) {
                    (*self)->fireHotKey(id, time);
                }
            });
            break;
        }
    }
    return true;
}

void X11InputConnection::fireHotKey(std::uint32_t id, unsigned long time) {
    // Ids aren't reused, so a late post can't fire a newer hot key that took the old one's place.
    auto found = hotKeys_.find(id);
    if (found == hotKeys_.end()) {
        return;  // released between the press and now
    }
    auto action = found->second.action;  // the action may release its own hot key
    // A window the action opens carries the press's time, so it may take the keyboard.
    const UserEventTime::Scope pressed(time);
    action();
}

}  // namespace dovra
