#pragma once

#include <memory>

#include "ui/SectionScreens.hpp"

class QWidget;

namespace dovra {

class Clock;

// The how-to guide as the "howto" window shows it and the home screen pushes it: one maker
// for both, so the guide is the same wherever it opens. Titled "help.howto". Its demonstrations
// run on `clock` (the system clock when null).
QWidget* makeHowToContent(QWidget* parent, std::shared_ptr<const Clock> clock = nullptr);

// The guide's maker for the "howto" window, on the context's clock.
SectionScreens::PlainScreenMaker howToScreen();

}  // namespace dovra
