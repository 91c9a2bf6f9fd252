#pragma once

#include "ui/SectionScreens.hpp"

namespace dovra {

// The main window's settings section: the keyboard and start-up settings, then the voice
// settings, in one scrolling column. Titled "window.settings".
SectionScreens::ModelScreenMaker settingsSectionScreen();

// The settings window's account deletion: the button, kept busy while the model records or its
// engine works, and stopping any dictation just before the account goes.
SectionScreens::ModelPartMaker accountDeletionScreen();

}  // namespace dovra
