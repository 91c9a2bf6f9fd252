#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dovra {

// The desktop's settings pages the program sends the user to: accessibility (to switch the
// assistive technologies on) and the sound input (the microphone).
enum class SettingsPane { accessibility, microphone };

// Whether a program of this name can be started from the search path.
using ProgramFinder = std::function<bool(const std::string& name)>;

// The fixed command that opens `pane` on the desktops named by `desktops` (the value of
// XDG_CURRENT_DESKTOP, names separated by colons, earlier ones preferred), among the programs
// `installed` finds: the desktop's own settings first, then a desktop-neutral mixer for the
// microphone. Empty when nothing fits, so the caller shows its help text instead.
std::vector<std::string> settingsCommand(SettingsPane pane, std::string_view desktops,
                                         const ProgramFinder& installed);

// An executable file of that name in one of PATH's folders.
bool isOnSearchPath(const std::string& name);

// Starts `argv` without a shell and without waiting for it; false when it could not start.
bool launchDetached(const std::vector<std::string>& argv);

// Open the pane on this desktop; false when it has none this program knows or it did not
// start.
bool openSettingsPane(SettingsPane pane);
bool openAccessibilitySettings();
bool openMicrophoneSettings();

}  // namespace dovra
