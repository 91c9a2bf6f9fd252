#pragma once

namespace dovra {

// Makes an unmapped top-level X11 window a floating panel the window manager never focuses:
// WM_HINTS input false and no WM_TAKE_FOCUS (so a click leaves the focus where it is), above
// other windows, on every desktop, out of the task bar and the pager. Call before each map: a
// window manager drops its states when the window is withdrawn. Nothing happens off X11.
void markFloatingWindow(unsigned long window);

}  // namespace dovra
