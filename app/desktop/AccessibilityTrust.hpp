#pragma once

namespace dovra {

// Whether this program may read other applications' fields and send them keys: an X11 session
// whose server has XTEST and XInput2, and the desktop's accessibility switch
// (org.a11y.Status IsEnabled) on.
bool isAccessibilityTrusted();

// What stands in the way, for the prompt's message.
enum class AccessibilityGap { none, notX11, missingExtensions, busDisabled, noBus };
AccessibilityGap accessibilityGap();
// The message key ("Veltan") that tells the user what to do about a gap; empty for none.
const char* accessibilityGapKey(AccessibilityGap gap);

// Switches the desktop's accessibility on; answers whether the switch now reads on.
// Applications started before read it at their next start (or at once, when they watch it).
bool enableAccessibility();

}  // namespace dovra
