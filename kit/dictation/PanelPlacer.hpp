#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dictation/PanelPlacement.hpp"

namespace dovra {

// Screen geometry in points, in global coordinates where y grows upwards.
struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenSize {
    double width = 0;
    double height = 0;
    bool operator==(const ScreenSize&) const = default;
};

struct ScreenRect {
    double x = 0;  // origin: the lower left corner
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenRect&) const = default;

    double minX() const;
    double maxX() const;
    double minY() const;
    double maxY() const;
    double midX() const;
};

// One display and its visible frame.
struct DisplayInfo {
    std::string id;
    ScreenRect frame;
    bool operator==(const DisplayInfo&) const = default;
};

// Where the floating recording panel goes. Pure: the caller passes the displays.
namespace PanelPlacer {

// Points of the panel that always stay on its display; also the default gap above the bottom.
inline constexpr double margin = 48;

// The panel's origin: at the saved fractions on the saved display (the preferred display, or
// else the first, when the saved one is gone), or centred 48 points above the bottom of the
// preferred display without a usable placement; none when there are no displays.
std::optional<ScreenPoint> place(const std::optional<PanelPlacement>& placement, ScreenSize size,
                                 const std::vector<DisplayInfo>& displays,
                                 const std::string& preferredDisplayID);

// The placement of `panel` on the display holding most of it (the earlier one on a tie); none
// when it lies on no display.
std::optional<PanelPlacement> placement(ScreenRect panel, const std::vector<DisplayInfo>& displays);

// `origin` moved so that at least 48 points of the panel stay on `frame`, and the panel lies
// wholly inside along each axis where it fits.
ScreenPoint clamp(ScreenPoint origin, ScreenSize size, ScreenRect frame);

}  // namespace PanelPlacer

}  // namespace dovra
