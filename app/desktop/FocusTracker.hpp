#pragma once

#include "desktop/AccessibleRef.hpp"

#include <optional>

namespace dovra {

// The object that last reported gaining the focus on the accessibility bus, kept from the
// focus events so a reading need not search the front window for it. What it keeps may be
// stale (the event of the next focus change not yet dispatched, the application gone): the
// reader validates it before use. Events arrive through the GLib main context, which the Qt
// event loop runs. Main thread only.
namespace FocusTracker {

// Starts listening, once; false when the bus refused the listener. Returns once the registry
// holds the listener, unless the accessibility calls' limit (atspi_set_timeout) cut the wait
// short: call it before setting a short one.
bool start();
// The last object that gained the focus, not validated; nothing before the first event or
// after that object reported losing it.
std::optional<AccessibleRef> last();

}  // namespace FocusTracker
}  // namespace dovra
