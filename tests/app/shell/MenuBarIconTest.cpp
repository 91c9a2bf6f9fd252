// The tray's symbol and the installed SVG icon come from one description: the tray paints each
// shape where the description puts it, in its colour, and the SVG names the same shapes.

#include "shell/IconDrawing.hpp"
#include "shell/MenuBarIcon.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dovra::testing {
namespace {

using MenuBarIconTest = GuiTest;

// Whether the point lies in a later shape, which paints over `index`.
bool coveredLater(const std::vector<icon::Shape>& shapes, std::size_t index, double x, double y) {
    for (std::size_t later = index + 1; later < shapes.size(); ++later) {
        const icon::Shape& s = shapes[later];
        if (x >= s.x && x <= s.x + s.width && y >= s.y && y <= s.y + s.height) return true;
    }
    return false;
}

TEST_F(MenuBarIconTest, TheTrayPaintsTheDescribedShapes) {
    constexpr int kSize = 64;
    for (const std::string symbol : {"waveform", "waveform.circle.fill", "ellipsis.circle"}) {
        SCOPED_TRACE(symbol);
        const QImage image = MenuBarIcon::icon(symbol).pixmap(kSize, kSize).toImage();
        ASSERT_EQ(image.width(), kSize);
        const auto shapes = icon::shapes(symbol);
        ASSERT_FALSE(shapes.empty());
        for (std::size_t i = 0; i < shapes.size(); ++i) {
            const icon::Shape& shape = shapes[i];
            // The shape's middle, or for a background the point just inside its left edge
            // halfway down, where nothing else is drawn.
            double x = shape.x + shape.width / 2;
            const double y = shape.y + shape.height / 2;
            if (coveredLater(shapes, i, x, y)) x = shape.x + 0.06;
            ASSERT_FALSE(coveredLater(shapes, i, x, y));
            const QColor seen =
                image.pixelColor(static_cast<int>(x * kSize), static_cast<int>(y * kSize));
            EXPECT_LE(std::abs(seen.red() - shape.fill.red), 8) << "shape " << i;
            EXPECT_LE(std::abs(seen.green() - shape.fill.green), 8) << "shape " << i;
            EXPECT_LE(std::abs(seen.blue() - shape.fill.blue), 8) << "shape " << i;
            EXPECT_EQ(seen.alpha(), 255) << "shape " << i;
        }
        // Outside the badge's rounded corner nothing is painted.
        if (symbol == "waveform") EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
    }
}

TEST_F(MenuBarIconTest, TheSvgIconHoldsTheIdleSymbolsShapes) {
    const std::string svg = icon::svg("waveform", 128);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("viewBox=\"0 0 128 128\""), std::string::npos);
    // The badge first, then the five white bars: one element per shape, in order.
    std::size_t at = 0;
    for (const icon::Shape& shape : icon::shapes("waveform")) {
        at = svg.find(shape.kind == icon::Shape::Kind::ellipse ? "<ellipse" : "<rect", at);
        ASSERT_NE(at, std::string::npos);
        const std::size_t end = svg.find("/>", at);
        const std::string element = svg.substr(at, end - at);
        char fill[8];
        std::snprintf(fill, sizeof fill, "#%02x%02x%02x", shape.fill.red, shape.fill.green,
                      shape.fill.blue);
        EXPECT_NE(element.find(std::string("fill=\"") + fill + "\""), std::string::npos) << element;
        at = end;
    }
    EXPECT_EQ(svg.find("<rect", at), std::string::npos);
    EXPECT_NE(svg.find("</svg>", at), std::string::npos);
}

}  // namespace
}  // namespace dovra::testing
