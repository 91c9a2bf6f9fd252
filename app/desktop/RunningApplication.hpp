#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct _XDisplay;

namespace dovra {

// The application whose window is in front, as the window manager reports it
// (_NET_ACTIVE_WINDOW, its _NET_WM_PID, the desktop file it names and WM_CLASS).
struct RunningApplication {
    int processID = 0;         // 0 when the window names no process
    unsigned long window = 0;  // the X11 window
    std::string windowClass;   // e.g. "Sakura"; empty when unset
    // What the program knows the application by (per-application writing styles, the recent
    // applications): see applicationIdentifier. None when the window names neither.
    std::optional<std::string> bundleIdentifier;

    bool isThisProgram() const;
    bool operator==(const RunningApplication&) const = default;
};

// An application's identifier: the desktop-file id its window names (GTK's
// _GTK_APPLICATION_ID or KDE's _KDE_NET_WM_DESKTOP_FILE, without a ".desktop" ending), else
// the class part of its WM_CLASS; none when both are empty.
std::optional<std::string> applicationIdentifier(std::string_view desktopFileID,
                                                 std::string_view windowClass);

// Nothing when the session is not X11 or no window is active.
std::optional<RunningApplication> frontApplication();
// The same, read through `display`, a connection of our own; a window that vanished meanwhile
// reads as one that names nothing.
std::optional<RunningApplication> frontApplication(_XDisplay* display);
// The application in front now, given an earlier read: `lastSeen` itself while its window is
// still the active one (a window belongs to one client for its life), at one round trip to
// the server; else read afresh.
std::optional<RunningApplication> frontApplicationAgain(
    const std::optional<RunningApplication>& lastSeen);
std::optional<RunningApplication> frontApplicationAgain(
    _XDisplay* display, const std::optional<RunningApplication>& lastSeen);

// frontApplicationAgain split in two: the question goes to the server when this is made, and
// answer() waits for what frontApplicationAgain would have answered then, so that work in
// between (a call to the accessibility bus) overlaps the round trip. Answered once; through
// Qt's connection unless `display` is given.
class FrontApplicationQuestion {
public:
    explicit FrontApplicationQuestion(std::optional<RunningApplication> lastSeen);
    FrontApplicationQuestion(_XDisplay* display, std::optional<RunningApplication> lastSeen);
    ~FrontApplicationQuestion();
    FrontApplicationQuestion(const FrontApplicationQuestion&) = delete;
    FrontApplicationQuestion& operator=(const FrontApplicationQuestion&) = delete;

    std::optional<RunningApplication> answer();

private:
    class Read;
    std::unique_ptr<Read> read_;
    std::optional<RunningApplication> lastSeen_;
};

}  // namespace dovra
