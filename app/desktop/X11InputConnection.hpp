#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;
union _XEvent;
class QSocketNotifier;

namespace dovra {

class MainQueue;

// Whether global keys and the hold key can work on this desktop. Anything but ready is said
// plainly to the user (messageKey), never failed silently.
enum class DesktopInputStatus {
    ready,
    noDisplay,         // no X server to talk to
    waylandWithoutX,   // a Wayland session without XWayland
    missingExtension,  // the X server lacks XInput2 or XKB
};

// The localization key (table "Veltan") that explains a status; empty for ready.
std::string_view messageKey(DesktopInputStatus status);
// Under Wayland the X11 keys only work while an XWayland window has the focus.
inline constexpr std::string_view kXWaylandLimitKey = "desktop.keys.xwaylandOnly";

// Our own X connection for global hot keys and the hold key, beside Qt's. Its socket is
// watched on the main thread; events are handed to the registered handlers there. Create and
// use on the main thread only, once the Qt application object exists.
class X11InputConnection {
public:
    // Opens `displayName` ($DISPLAY when empty). A missing display is a status, not an error.
    static std::shared_ptr<X11InputConnection> open(std::shared_ptr<MainQueue> mainQueue,
                                                    const std::string& displayName = {});
    ~X11InputConnection();
    X11InputConnection(const X11InputConnection&) = delete;
    X11InputConnection& operator=(const X11InputConnection&) = delete;

    DesktopInputStatus status() const { return status_; }
    // True in a Wayland session: keys reach us only while an XWayland window has the focus.
    bool limitedToXWaylandFocus() const { return xwayland_; }

    // For the desktop layers.
    _XDisplay* display() const { return display_; }
    unsigned long rootWindow() const;
    int xinputOpcode() const { return xinputOpcode_; }
    const std::shared_ptr<MainQueue>& mainQueue() const { return mainQueue_; }

    using EventHandler = std::function<void(_XEvent& event)>;
    int addEventHandler(EventHandler handler);
    void removeEventHandler(int token);

    // Modifier masks as this server's modifier map assigns them.
    unsigned altMask() const { return altMask_; }
    unsigned superMask() const { return superMask_; }
    unsigned numLockMask() const { return numLockMask_; }
    unsigned scrollLockMask() const { return scrollLockMask_; }

    // Handles every event already read, now and again on the next turn of the main queue
    // (calls that wait for the server may read events without the socket showing it).
    void drain();
    void drainLater();

    // Key presses of grabbed keys read so far, repeats included (tests wait on it).
    std::uint64_t hotKeyPressesSeen() const { return hotKeyPressesSeen_; }

private:
    friend class GlobalHotKey;

    struct HotKeyEntry {
        unsigned keycode;
        unsigned modifiers;
        std::function<void()> action;
    };

    X11InputConnection() = default;
    void readModifierMasks();
    void dispatch(_XEvent& event);
    bool handleHotKeyEvent(_XEvent& event);
    void fireHotKey(std::uint32_t id, unsigned long time);

    _XDisplay* display_ = nullptr;
    DesktopInputStatus status_ = DesktopInputStatus::noDisplay;
    bool xwayland_ = false;
    int xinputOpcode_ = -1;
    unsigned altMask_ = 0;
    unsigned superMask_ = 0;
    unsigned numLockMask_ = 0;
    unsigned scrollLockMask_ = 0;
    std::shared_ptr<MainQueue> mainQueue_;
    QSocketNotifier* notifier_ = nullptr;
    std::map<int, EventHandler> handlers_;
    int nextHandler_ = 1;
    // The hot keys of this connection; ids are never reused.
    std::uint32_t nextHotKeyID_ = 1;
    std::map<std::uint32_t, HotKeyEntry> hotKeys_;
    std::set<unsigned> hotKeysDown_;
    std::uint64_t hotKeyPressesSeen_ = 0;  // grabbed keys held now: their repeats are not presses
    std::shared_ptr<X11InputConnection*> self_;
};

}  // namespace dovra
