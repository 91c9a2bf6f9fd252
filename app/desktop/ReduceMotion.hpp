#pragma once

#include <optional>

namespace dovra {

// Whether the desktop asks programs to keep still: its animation switch ("enable-animations"
// of "org.gnome.desktop.interface") turned off. Asked of the settings portal first, so a
// sandbox or another desktop's portal answers, else of GSettings; read anew at every call,
// so a change takes effect at the next fade. Main thread.
bool reduceMotion();

// Tests fix the answer here; nullopt goes back to asking the desktop.
void setReduceMotionOverride(std::optional<bool> reduce);

// The GSettings reading alone; nullopt when the schema or key is not installed.
std::optional<bool> animationsEnabledInGSettings();

}  // namespace dovra
