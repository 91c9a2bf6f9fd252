/*
 * Fetches the X connection Qt already holds, as an Xlib display or as an XCB connection, asking Qt
 * on each call so that no pointer is kept here.
 */
#include "desktop/X11Display.hpp"

#include <QGuiApplication>

#include <X11/Xlib.h>

namespace dovra {

_XDisplay* x11Display() {
    auto* app = qGuiApp;
    if (app == nullptr) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->display() : nullptr;
}

xcb_connection_t* x11Connection() {
    auto* app = qGuiApp;
    if (app == nullptr) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

}  // namespace dovra
