#pragma once

#include <optional>
#include <string>

namespace dovra {

// The application whose window is in front, as the window manager reports it
// (_NET_ACTIVE_WINDOW, its _NET_WM_PID and the class part of WM_CLASS).
struct RunningApplication {
    int processID = 0;         // 0 when the window names no process
    unsigned long window = 0;  // the X11 window
    std::string windowClass;   // e.g. "Sakura"; empty when unset

    bool isThisProgram() const;
    bool operator==(const RunningApplication&) const = default;
};

// Nothing when the session is not X11 or no window is active.
std::optional<RunningApplication> frontApplication();

}  // namespace dovra
