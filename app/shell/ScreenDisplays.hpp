#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dictation/PanelPlacer.hpp"

class QPoint;
class QRect;
class QScreen;

namespace dovra {

// The screens as the panel placement sees them. The kit measures with y growing upwards;
// Qt with y growing downwards from the top of the virtual desktop. One flip at that top turns
// each rectangle over, so "48 above the bottom" of a visible frame stays at its bottom.

// The output's name ("HDMI-1", a RandR monitor's name).
std::string screenDisplayID(const QScreen& screen);
// One per screen, in Qt's order, each with its available geometry.
std::vector<DisplayInfo> currentDisplays();
// The primary screen's id, else the first screen's; none without screens.
std::optional<std::string> fallbackDisplayID();

// Qt rectangle → kit rectangle, and a kit origin (lower left) of a panel `height` high → Qt's
// top left.
ScreenRect toScreenRect(const QRect& rect);
QPoint toWidgetOrigin(ScreenPoint origin, double height);

// The full geometry of every screen in kit coordinates, in Qt's order.
std::vector<ScreenRect> screenFrames();

}  // namespace dovra
