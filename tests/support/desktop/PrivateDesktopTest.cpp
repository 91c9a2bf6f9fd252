// The private desktop the GUI tests and benches stand on.

#include "tests/support/desktop/PrivateDesktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// X11 last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

// The first window a test shows comes right after the desktop starts: the window manager must
// already be serving map requests then, or that window stays unmapped for good.
TEST(PrivateDesktopTest, TheFirstWindowShownAfterTheStartIsMapped) {
    constexpr int kStarts = 12;
    for (int start = 0; start < kStarts; ++start) {
        PrivateDesktop desktop({.screen = "640x480x24", .session = true});
        Display* display = XOpenDisplay(desktop.displayName().c_str());
        ASSERT_NE(display, nullptr);
        const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 10, 10, 200,
                                                  100, 0, 0, 0xFFFFFF);
        XMapWindow(display, window);
        XFlush(display);
        bool mapped = false;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!(mapped = viewable(display, window)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        XDestroyWindow(display, window);
        XCloseDisplay(display);
        EXPECT_TRUE(mapped) << "start " << start << ": the window was never mapped";
        if (!mapped) break;
    }
}

}  // namespace
}  // namespace dovra::test
