#pragma once

namespace dovra {

// Starts the desktop's default application for plain text, without a file, as the desktop
// starts it (no shell); false when there is none or it could not be started.
bool openDefaultTextEditor();

}  // namespace dovra
