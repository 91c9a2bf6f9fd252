#pragma once

#include <functional>
#include <optional>

#include "foundation/Subscription.hpp"

namespace dovra {

// Whether the desktop asks programs to keep still: its animation switch ("enable-animations"
// of "org.gnome.desktop.interface") turned off. Asked of the settings portal first, so a
// sandbox or another desktop's portal answers, else of GSettings; read anew at every call,
// so a change takes effect at the next fade. Main thread.
bool reduceMotion();

// Tests fix the answer here; nullopt goes back to asking the desktop. Tells the observers.
void setReduceMotionOverride(std::optional<bool> reduce);

// Calls `changed` on the main thread each time the switch may have changed: the settings
// portal's "SettingChanged" for the animation switch, GSettings' own change notice when no
// portal runs (a portal relays the same change), and setReduceMotionOverride. The callback reads
// reduceMotion() itself. Main thread; ends with the subscription.
Subscription observeReduceMotion(std::function<void()> changed);

// The GSettings reading alone; nullopt when the schema or key is not installed.
std::optional<bool> animationsEnabledInGSettings();

}  // namespace dovra
