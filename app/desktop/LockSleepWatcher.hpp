#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dovra {

class LockSleepReceiver;

// What the program posts on the process's NotificationCenter (on the main thread) when the
// watcher sees the screen lock or the system about to sleep, for those beyond the app model.
inline constexpr const char* kScreenLockedNotification = "DovraScreenDidLock";
inline constexpr const char* kWillSleepNotification = "DovraSystemWillSleep";

// Screen lock and system sleep as the desktop announces them on D-Bus:
// - locked and unlocked: the screen saver's "ActiveChanged" (org.freedesktop.ScreenSaver or
//   GNOME's org.gnome.ScreenSaver on the session bus) and logind's "Lock" and "Unlock" of this
//   process's session (system bus);
// - willSleep and didWake: logind's "PrepareForSleep" (true before sleeping, false on waking).
// A signal counts only when its sender is the peer that owns the service's name at the time:
// any peer can send a signal that names a service's interface. A lock announced by both
// sources is one lock: each event is reported only when the state changes. Callbacks run on
// the main thread and may destroy the watcher. Create and use on the main thread, once the Qt
// application object exists.
class LockSleepWatcher {
public:
    struct Events {
        std::function<void()> locked;
        std::function<void()> unlocked;
        std::function<void()> willSleep;
        std::function<void()> didWake;
    };
    // The buses to listen on, by address; empty: the user's session bus, the system bus.
    struct Buses {
        std::string sessionAddress;
        std::string systemAddress;
    };

    explicit LockSleepWatcher(Events events, Buses buses = {});
    ~LockSleepWatcher();
    LockSleepWatcher(const LockSleepWatcher&) = delete;
    LockSleepWatcher& operator=(const LockSleepWatcher&) = delete;

    // Whether the buses' answers about who owns the services (and, with logind present, which
    // session object is ours) have all come in; until then signals may go unheard.
    bool isReady() const;
    bool isLocked() const;
    bool isAsleep() const;
    // logind's object for this process's session; empty while unknown.
    std::string sessionPath() const;
    // Signals of the watched kinds received so far, heard or not (tests wait on it).
    std::uint64_t signalsSeen() const;

private:
    std::unique_ptr<LockSleepReceiver, void (*)(LockSleepReceiver*)> receiver_;
};

}  // namespace dovra
