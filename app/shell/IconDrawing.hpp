#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovra {

// The program's symbol as shapes, written once for every place it is drawn: the tray paints
// them at run time (MenuBarIcon), and the build writes the idle one as the installed SVG icon.
// No Qt here, so the build's icon writer needs nothing else.
namespace icon {

struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

struct Shape {
    enum class Kind { roundedRect, ellipse };
    Kind kind = Kind::roundedRect;
    // In a unit square, y downwards.
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double radius = 0;  // of a rounded rectangle's corners
    Colour fill;
};

// "waveform" (idle), "waveform.circle.fill" (recording), "ellipsis.circle" (processing); any
// other symbol draws as "waveform". Back to front.
std::vector<Shape> shapes(const std::string& symbol);

// `symbol` as an SVG document `size` units square.
std::string svg(const std::string& symbol, int size);

}  // namespace icon
}  // namespace dovra
