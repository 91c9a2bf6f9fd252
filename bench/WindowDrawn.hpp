#pragma once

// X11's headers define names Qt uses (None, Bool): include this after every Qt header.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dovra::bench {

// Whether the window is viewable and its centre pixel at the X server is no longer the screen's
// black: the moment a user sees it drawn.
inline bool drawnAt(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return false;
    if (attributes.map_state != IsViewable) return false;
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), attributes.width / 2,
                          attributes.height / 2, &x, &y, &child);
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return (pixel & 0xFFFFFF) != 0;
}

}  // namespace dovra::bench
