/*
 * Turns a symbol name into filled shapes in a unit square, and those shapes into SVG text. shapes
 * picks a background and adds white bars or dots after it, so the order of the vector is the
 * painting order. svg scales that list to the requested size, which keeps the proportions in one
 * place.
 */
#include "shell/IconDrawing.hpp"

#include <array>
#include <cstdio>

namespace dovra::icon {
namespace {

constexpr Colour kBadge{0x2f, 0x6f, 0xd6};
constexpr Colour kRecording{0xd6, 0x3a, 0x2f};
constexpr Colour kMark{0xff, 0xff, 0xff};

// Bar heights of the waveform, as parts of the mark's height.
constexpr std::array<double, 5> kBars{0.35, 0.7, 1.0, 0.6, 0.3};
// The mark's square inside the badge.
constexpr double kInset = 0.22;
// The inset comes off both sides: 1 - 2 × 0.22 leaves 0.56, from 0.22 to 0.78.
constexpr double kMarkSize = 1 - 2 * kInset;

void addWaveform(std::vector<Shape>& out) {
    const double slot = kMarkSize / kBars.size();
    const double barWidth = slot * 0.55;
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        const double h = kMarkSize * kBars[i];
        out.push_back({Shape::Kind::roundedRect, kInset + slot * i + (slot - barWidth) / 2,
                       0.5 - h / 2, barWidth, h, barWidth / 2, kMark});
    }
}

// The dots are 0.112 wide and centred on the quarter points of the mark: 0.36, 0.5 and 0.64.
void addEllipsis(std::vector<Shape>& out) {
    const double d = kMarkSize / 5;
    for (int i = 0; i < 3; ++i) {
        const double cx = kInset + kMarkSize * (i + 1) / 4.0;
        out.push_back({Shape::Kind::ellipse, cx - d / 2, 0.5 - d / 2, d, d, 0, kMark});
    }
}

// Three decimals, then trailing zeros cut: 9.6 goes from "9.600" to "9.6", and 24 from "24.000"
// over "24." to "24". The point stops the loop, so zeros of the whole part stay.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out;
}

std::string hex(Colour colour) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
    return text;
}

}  // namespace

std::vector<Shape> shapes(const std::string& symbol) {
    std::vector<Shape> out;
    if (symbol == "waveform.circle.fill") {
        out.push_back({Shape::Kind::ellipse, 0, 0, 1, 1, 0, kRecording});
        addWaveform(out);
    } else if (symbol == "ellipsis.circle") {
        out.push_back({Shape::Kind::ellipse, 0, 0, 1, 1, 0, kBadge});
        addEllipsis(out);
    } else {
        // A badge behind the bars keeps the mark visible on light and dark panels alike.
        out.push_back({Shape::Kind::roundedRect, 0, 0, 1, 1, 0.2, kBadge});
        addWaveform(out);
    }
    return out;
}

std::string svg(const std::string& symbol, int size) {
    const std::string side = std::to_string(size);
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
        side + "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side + "\">\n";
    for (const Shape& shape : shapes(symbol)) {
        const double x = shape.x * size;
        const double y = shape.y * size;
        const double w = shape.width * size;
        const double h = shape.height * size;
        if (shape.kind == Shape::Kind::ellipse) {
            // SVG places an ellipse by its centre and radii, so the corner and size are converted.
            out += "  <ellipse cx=\"" + number(x + w / 2) + "\" cy=\"" + number(y + h / 2) +
                   "\" rx=\"" + number(w / 2) + "\" ry=\"" + number(h / 2) + "\"";
        } else {
            const std::string r = number(shape.radius * size);
            out += "  <rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(w) +
                   "\" height=\"" + number(h) + "\" rx=\"" + r + "\" ry=\"" + r + "\"";
        }
        out += " fill=\"" + hex(shape.fill) + "\"/>\n";
    }
    out += "</svg>\n";
    return out;
}

}  // namespace dovra::icon
