/*
 * Converts between a panel's position on screen and the display-relative fractions saved for it.
 * placement() picks the display sharing the largest area with the panel and divides the panel's
 * offset by the free space there; place() multiplies the fractions out again on the displays
 * passed in and sends the result through clamp(). Fractions are held within 0 and 1 in both
 * directions, so a fitting panel that hung over an edge comes back flush with it.
 */
#include "dictation/PanelPlacer.hpp"

#include <algorithm>
#include <cmath>

namespace dovra {

// Negative sizes count from the other corner, as the platform's rectangles do.
double ScreenRect::minX() const { return std::min(x, x + width); }
double ScreenRect::maxX() const { return std::max(x, x + width); }
double ScreenRect::minY() const { return std::min(y, y + height); }
double ScreenRect::maxY() const { return std::max(y, y + height); }
double ScreenRect::midX() const { return (minX() + maxX()) / 2; }

namespace PanelPlacer {

namespace {

// Into 0...1; NaN and anything not at least 0 become 0, anything not below 1 becomes 1.
double unitFraction(double value) {
    // The negated comparison is what catches NaN, since NaN >= 0 is false.
    if (!(value >= 0)) {
        return 0;
    }
    if (!(value < 1)) {
        return 1;
    }
    return value;
}

const DisplayInfo* displayWithID(const std::vector<DisplayInfo>& displays, const std::string& id) {
    const auto found = std::find_if(displays.begin(), displays.end(),
                                    [&id](const DisplayInfo& display) { return display.id == id; });
    return found == displays.end() ? nullptr : &*found;
}

// The overlap's width and height, each 0 when the rectangles do not meet along that axis.
ScreenSize overlap(const ScreenRect& a, const ScreenRect& b) {
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    // One axis apart makes both sides 0. Without this test, rectangles apart on both axes, say by
    // -10 and -20, would multiply to a positive area of 200.
    if (!(width >= 0) || !(height >= 0)) {
        return {};
    }
    return {width, height};
}

}  // namespace

std::optional<ScreenPoint> place(const std::optional<PanelPlacement>& placement, ScreenSize size,
                                 const std::vector<DisplayInfo>& displays,
                                 const std::string& preferredDisplayID) {
    if (displays.empty()) {
        return std::nullopt;
    }
    const DisplayInfo* fallback = displayWithID(displays, preferredDisplayID);
    if (fallback == nullptr) {
        fallback = &displays.front();
    }
    // A NaN or infinite fraction discards the whole placement, including its display, and the
    // default position is used.
    if (placement && std::isfinite(placement->fx) && std::isfinite(placement->fy)) {
        const DisplayInfo* display = displayWithID(displays, placement->displayID);
        if (display == nullptr) {
            display = fallback;
        }
        const ScreenRect& frame = display->frame;
        // The fraction scales the free space, not the full width: on a frame 1000 wide starting at
        // 0, a panel 200 wide with fx 0.5 gets x = 800 * 0.5 = 400.
        const ScreenPoint origin{
            frame.minX() + (std::abs(frame.width) - size.width) * unitFraction(placement->fx),
            frame.minY() + (std::abs(frame.height) - size.height) * unitFraction(placement->fy)};
        return clamp(origin, size, frame);
    }
    const ScreenRect& frame = fallback->frame;
    const ScreenPoint origin{frame.midX() - 0.5 * size.width, frame.minY() + margin};
    return clamp(origin, size, frame);
}

std::optional<PanelPlacement> placement(ScreenRect panel,
                                        const std::vector<DisplayInfo>& displays) {
    if (displays.empty()) {
        return std::nullopt;
    }
    const DisplayInfo* chosen = &displays.front();
    const ScreenSize firstOverlap = overlap(chosen->frame, panel);
    double chosenArea = firstOverlap.width * firstOverlap.height;
    for (const auto& display : displays) {
        const ScreenSize shared = overlap(display.frame, panel);
        const double area = shared.width * shared.height;
        // Strictly greater, so an equal area keeps the earlier display.
        if (area > chosenArea) {
            chosen = &display;
            chosenArea = area;
        }
    }
    if (!(chosenArea > 0)) {
        return std::nullopt;
    }
    const ScreenRect& frame = chosen->frame;
    // The inverse of the formula in place(): 400 / (1000 - 200) gives 0.5 back. The lower bound of
    // 1 keeps the divisor positive when the panel is as large as the frame or larger.
    const double fx = (panel.minX() - frame.minX()) /
                      std::max(std::abs(frame.width) - std::abs(panel.width), 1.0);
    const double fy = (panel.minY() - frame.minY()) /
                      std::max(std::abs(frame.height) - std::abs(panel.height), 1.0);
    return PanelPlacement{chosen->id, unitFraction(fx), unitFraction(fy)};
}

ScreenPoint clamp(ScreenPoint origin, ScreenSize size, ScreenRect frame) {
    // The loose limit comes first: a panel 400 wide on a frame from 0 to 300 may have x from -352
    // to 252, which leaves 48 points showing at either extreme.
    double x =
        std::min(frame.maxX() - margin, std::max(origin.x, frame.minX() - size.width + margin));
    double y =
        std::min(frame.maxY() - margin, std::max(origin.y, frame.minY() - size.height + margin));
    // A panel that fits gets the stricter limit on this axis; applied to a wider one, it would
    // have an upper bound below its lower bound.
    if (size.width <= std::abs(frame.width)) {
        x = std::min(frame.maxX() - size.width, std::max(x, frame.minX()));
    }
    if (size.height <= std::abs(frame.height)) {
        y = std::min(frame.maxY() - size.height, std::max(y, frame.minY()));
    }
    return {x, y};
}

}  // namespace PanelPlacer

}  // namespace dovra
