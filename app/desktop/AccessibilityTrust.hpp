#pragma once

#include <functional>
#include <optional>

namespace dovra {

// Whether this program may read other applications' fields and send them keys: an X11 session
// whose server has XTEST and XInput2, and the desktop's accessibility switch
// (org.a11y.Status IsEnabled) on. The switch as last heard from the bus's change signal once
// the main thread's watch has heard it (see readAccessibilityGap); before that, a read that
// waits up to 0.5 s for the bus. Any thread.
bool isAccessibilityTrusted();

// What stands in the way, for the prompt's message.
enum class AccessibilityGap { none, notX11, missingExtensions, busDisabled, noBus };
AccessibilityGap accessibilityGap();

// The same without any bus call, for any thread: the display's gap, else the switch as last
// heard by the watch; nothing while the watch has heard nothing (or none lives).
std::optional<AccessibilityGap> heardAccessibilityGap();

// The same reads without waiting on the bus, for checks the main thread repeats: the X11
// checks at once (the server's extensions are read once), the switch as last heard from the
// bus's change signal, or, while nothing is heard yet, through an asynchronous call with the
// same 0.5 s limit; a repeated check costs no bus traffic. `done` runs on the main thread on a
// later turn of the event loop, also when the answer was known at once. Call on the main
// thread, once the Qt application object exists.
void readAccessibilityGap(std::function<void(AccessibilityGap gap)> done);
void readAccessibilityTrust(std::function<void(bool trusted)> done);
// The message key ("Veltan") that tells the user what to do about a gap; empty for none.
const char* accessibilityGapKey(AccessibilityGap gap);

// Switches the desktop's accessibility on; answers whether the switch now reads on.
// Applications started before read it at their next start (or at once, when they watch it).
bool enableAccessibility();

}  // namespace dovra
