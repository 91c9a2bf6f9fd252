#pragma once

namespace dovra {

// Keystrokes sent to the window in front through XTest. Modifiers the user holds down are let
// go first and pressed again afterwards, so a held Shift cannot turn Ctrl+V into
// Ctrl+Shift+V. Each answers false when nothing could be sent (no X11, no XTEST, no key).
namespace SyntheticKeys {

// Ctrl+V; Ctrl+Shift+V for terminals, where Ctrl+V quotes the next character.
bool postPaste(bool terminalChord);
// The Delete key that removes the selection (BackSpace).
bool postDelete();

}  // namespace SyntheticKeys
}  // namespace dovra
