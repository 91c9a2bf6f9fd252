#include "desktop/FocusTracker.hpp"

#include <atspi/atspi.h>

#include <cstring>

namespace dovra::FocusTracker {
namespace {

std::optional<AccessibleRef>& lastFocused() {
    static std::optional<AccessibleRef> focused;
    return focused;
}

// "object:state-changed:focused" carries 1 in detail1 for gaining the focus and 0 for losing
// it; the older "focus:" event only reports gaining it.
void onEvent(AtspiEvent* event, void*) {
    if (event->source != nullptr && event->type != nullptr) {
        const bool gained = std::strncmp(event->type, "focus:", 6) == 0 || event->detail1 != 0;
        AccessibleRef source = AccessibleRef::retain(event->source);
        auto& focused = lastFocused();
        if (gained) {
            focused = std::move(source);
        } else if (focused && *focused == source) {
            focused.reset();
        }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace

bool start() {
    static const bool started = [] {
        AtspiEventListener* listener = atspi_event_listener_new(onEvent, nullptr, nullptr);
        if (listener == nullptr) return false;
        bool registered = false;
        for (const char* type : {"object:state-changed:focused", "focus:"}) {
            GError* error = nullptr;
            if (atspi_event_listener_register(listener, type, &error) != FALSE) registered = true;
            if (error != nullptr) g_error_free(error);
        }
        // The listener stays registered for the life of the program.
        return registered;
    }();
    return started;
}

std::optional<AccessibleRef> last() { return lastFocused(); }

}  // namespace dovra::FocusTracker
