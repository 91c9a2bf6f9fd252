#pragma once

namespace dovra {

// Makes an unmapped top-level X11 window a floating panel the window manager never focuses:
// WM_HINTS input false and no WM_TAKE_FOCUS (so a click leaves the focus where it is), above
// other windows, on every desktop, out of the task bar and the pager. Call before each map: a
// window manager drops its states when the window is withdrawn. Nothing happens off X11.
void markFloatingWindow(unsigned long window);
// The same floating panel for a window that takes the keyboard: input true, so the window manager
// may focus it when it is activated.
void markFocusableFloatingWindow(unsigned long window);
// Whether a compositing manager runs on the default screen (rounded, translucent corners show).
bool hasCompositor();

}  // namespace dovra
