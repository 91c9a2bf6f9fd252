// Where the recording panel goes and how its place survives display changes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>

#include "dictation/PanelPlacer.hpp"

namespace dovra {
namespace {

// Fractions that are not finite cannot be clamped to a sensible place, so the cases below expect
// the default position for them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Frames are x, y, width, height, with y growing upwards. The laptop's frame starts at y 25, which
// shows whether the display's own origin is added. The other two meet at x 1000 without
// overlapping and differ in size, so the same fractions give different points on each.
const DisplayInfo kLaptop{"laptop", {0, 25, 1440, 875}};
const DisplayInfo kLeft{"left", {0, 0, 1000, 800}};
const DisplayInfo kRight{"right", {1000, 0, 2000, 1000}};

// A placement is a pair of fractions of the free space, which is the display's size less the
// panel's. On the left display 0.5 and 0.25 give 0.5 * (1000 - 300) = 350 and 0.25 * (800 - 80) =
// 180. On the right one they give 1000 + 0.5 * 1700 = 1850 and 0.25 * 920 = 230.
TEST(PanelPlacer, Place) {
    const ScreenSize panel{300, 80};
    struct Case {
        const char* name;
        // With no placement the panel is centred across the display, 48 above its bottom: on the
        // laptop (1440 - 300) / 2 = 570 and 25 + 48 = 73.
        std::optional<PanelPlacement> placement;
        ScreenSize size;
        std::vector<DisplayInfo> displays;
        // Used when there is no placement or its display is gone; if this one is missing too, the
        // first display in the list is taken.
        std::string preferred;
        std::optional<ScreenPoint> expected;
    };
    // Finite fractions outside 0 to 1 are clamped, but one that is not finite discards the whole
    // placement: NaN with fy 0.5 gives y 48, not 360.
    const Case cases[] = {
        {"no displays", PanelPlacement{"left", 0.5, 0.5}, panel, {}, "left", std::nullopt},
        {"default, centred 48 above the bottom",
         std::nullopt,
         panel,
         {kLaptop},
         "laptop",
         ScreenPoint{570, 73}},
        {"default on the preferred display",
         std::nullopt,
         panel,
         {kLeft, kRight},
         "right",
         ScreenPoint{1850, 48}},
        {"default on the first without the preferred",
         std::nullopt,
         panel,
         {kLeft, kRight},
         "gone",
         ScreenPoint{350, 48}},
        {"saved display",
         PanelPlacement{"left", 0.5, 0.25},
         panel,
         {kLeft, kRight},
         "right",
         ScreenPoint{350, 180}},
        {"saved display gone: same fractions on the fallback",
         PanelPlacement{"gone", 0.5, 0.25},
         panel,
         {kLeft, kRight},
         "right",
         ScreenPoint{1850, 230}},
        {"fx 1.7 as 1",
         PanelPlacement{"left", 1.7, 0},
         panel,
         {kLeft},
         "left",
         ScreenPoint{700, 0}},
        {"negative fractions as 0",
         PanelPlacement{"left", -0.3, -2},
         panel,
         {kLeft},
         "left",
         ScreenPoint{0, 0}},
        {"fy 1 at the top",
         PanelPlacement{"left", 0, 1},
         panel,
         {kLeft},
         "left",
         ScreenPoint{0, 720}},
        {"NaN fx: default",
         PanelPlacement{"left", kNaN, 0.5},
         panel,
         {kLeft},
         "left",
         ScreenPoint{350, 48}},
        {"infinite fy: default",
         PanelPlacement{"left", 0.5, kInfinity},
         panel,
         {kLeft},
         "left",
         ScreenPoint{350, 48}},
        {"-infinite fx: default",
         PanelPlacement{"left", -kInfinity, 0.5},
         panel,
         {kLeft},
         "left",
         ScreenPoint{350, 48}},
        // Wider than the display: centred, hanging over both edges, not forced inside.
        {"wider than the display",
         std::nullopt,
         ScreenSize{1200, 80},
         {kLeft},
         "left",
         ScreenPoint{-100, 48}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PanelPlacer::place(c.placement, c.size, c.displays, c.preferred), c.expected)
            << c.name;
    }
}

// A panel that fits is pushed fully inside, so x is at most 1000 - 300 = 700. One that is larger
// than the display may hang out as long as 48 points stay in view: x runs from 48 - 1200 = -1152
// to 1000 - 48 = 952. Each axis is handled by itself, so a wide panel keeps its y of 10.
TEST(PanelPlacer, ClampKeepsThePanelReachable) {
    struct Case {
        const char* name;
        ScreenPoint origin;
        ScreenSize size;
        ScreenPoint expected;
    };
    const ScreenRect frame = kLeft.frame;
    const Case cases[] = {
        {"inside stays", {100, 100}, {300, 80}, {100, 100}},
        {"past the right and top edges", {950, 790}, {300, 80}, {700, 720}},
        {"past the left and bottom edges", {-200, -50}, {300, 80}, {0, 0}},
        {"wider, far left: 48 points stay", {-5000, 10}, {1200, 80}, {-1152, 10}},
        {"wider, far right: 48 points stay", {5000, 10}, {1200, 80}, {952, 10}},
        {"taller, far down: 48 points stay", {10, -5000}, {300, 900}, {10, -852}},
        {"taller, far up: 48 points stay", {10, 5000}, {300, 900}, {10, 752}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PanelPlacer::clamp(c.origin, c.size, frame), c.expected) << c.name;
    }
}

// The reverse of place: it picks the display that the panel overlaps most and turns the position
// into fractions of the free space, clamped to 0 to 1. A panel at x 900 covers 100 points of the
// left display and 200 of the right, so the right one is chosen and -100 / 1700 becomes 0. At x
// 850 both get 150, and list order decides.
TEST(PanelPlacer, Placement) {
    struct Case {
        const char* name;
        ScreenRect panel;
        std::vector<DisplayInfo> displays;
        // Empty when the panel shares no area with a display; touching an edge is not enough. A
        // panel as wide as its display leaves no free space, so the divisor is 1 there to avoid 0
        // / 0.
        std::optional<PanelPlacement> expected;
    };
    const Case cases[] = {
        {"no displays", {0, 0, 300, 80}, {}, std::nullopt},
        {"on no display", {5000, 5000, 300, 80}, {kLeft, kRight}, std::nullopt},
        {"touching only an edge", {-300, 0, 300, 80}, {kLeft}, std::nullopt},
        {"inside one display",
         {100, 200, 300, 80},
         {kLeft, kRight},
         PanelPlacement{"left", 100.0 / 700, 200.0 / 720}},
        {"mostly on the right display",
         {900, 100, 300, 80},
         {kLeft, kRight},
         PanelPlacement{"right", 0, 100.0 / 920}},
        {"mostly on the left display",
         {800, 100, 300, 80},
         {kLeft, kRight},
         PanelPlacement{"left", 1, 100.0 / 720}},
        {"a tie goes to the earlier display",
         {850, 100, 300, 80},
         {kRight, kLeft},
         PanelPlacement{"right", 0, 100.0 / 920}},
        {"a tie goes to the earlier display (other order)",
         {850, 100, 300, 80},
         {kLeft, kRight},
         PanelPlacement{"left", 1, 100.0 / 720}},
        {"hanging below: fraction 0",
         {100, -40, 300, 80},
         {kLeft},
         PanelPlacement{"left", 100.0 / 700, 0}},
        {"as wide as the display: divided by 1",
         {0, 0, 1000, 80},
         {kLeft},
         PanelPlacement{"left", 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PanelPlacer::placement(c.panel, c.displays), c.expected) << c.name;
    }
}

// Holds for panels wholly inside one display, as these three are; an overhanging one would come
// back clamped. The last sits at the very top, where fy is 720 / 720 = 1.
TEST(PanelPlacer, APlacementPutsThePanelBackWhereItWas) {
    const std::vector<DisplayInfo> displays{kLeft, kRight};
    for (const ScreenRect panel : {ScreenRect{123, 456, 300, 80}, ScreenRect{1500, 10, 300, 80},
                                   ScreenRect{0, 720, 300, 80}}) {
        const auto placement = PanelPlacer::placement(panel, displays);
        ASSERT_TRUE(placement);
        // The preferred display is "left" even for the panel at x 1500, so the saved display must
        // win for it to return there.
        const auto origin = PanelPlacer::place(placement, {300, 80}, displays, "left");
        ASSERT_TRUE(origin);
        // Dividing by the free space and multiplying again can round, so exact equality would be
        // too strict.
        EXPECT_NEAR(origin->x, panel.x, 1e-9);
        EXPECT_NEAR(origin->y, panel.y, 1e-9);
    }
}

// A missing key, a value of the wrong type or an array in place of an object throws; no default is
// filled in.
TEST(PanelPlacement, JsonNeedsAllThreeKeys) {
    const PanelPlacement placement{"display-2", 0.25, 1};
    EXPECT_EQ(placement.toJson(), Json::parse(R"({"displayID":"display-2","fx":0.25,"fy":1})"));
    EXPECT_EQ(PanelPlacement::fromJson(placement.toJson()), placement);
    for (const char* json :
         {R"({"fx":0.25,"fy":1})", R"({"displayID":"d","fy":1})", R"({"displayID":"d","fx":0.5})",
          R"({"displayID":1,"fx":0,"fy":0})", R"({"displayID":"d","fx":"0","fy":0})", R"([])"}) {
        EXPECT_THROW(PanelPlacement::fromJson(Json::parse(json)), JsonError) << json;
    }
}

}  // namespace
}  // namespace dovra
