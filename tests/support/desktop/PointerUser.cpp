/*
 * Injects left clicks over its own X connection, so they arrive as server input.
 */
#include "tests/support/desktop/PointerUser.hpp"

#include <QWidget>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace dovra::test {

PointerUser::PointerUser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    // Throwing here skips the destructor, so XCloseDisplay never gets null.
    if (!display_) throw std::runtime_error("cannot open the test's display");
}

PointerUser::~PointerUser() { XCloseDisplay(display_); }

void PointerUser::click(QPoint global) {
    XTestFakeMotionEvent(display_, -1, global.x(), global.y(), CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    // Returns once the server has handled all three requests; the widget still needs its event
    // loop to see them.
    XSync(display_, False);
}

void PointerUser::click(const QWidget* widget) {
    // A 200x40 widget at (100, 50) is clicked at (199, 69).
    click(widget->mapToGlobal(widget->rect().center()));
}

}  // namespace dovra::test
