#include "selectioncard/SelectionServices.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dovra {
namespace {

using Screen = SelectionServices::Screen;

// A 1920×1080 screen with a 32 high panel along its top; a second one to its right whose dock
// takes 60 at the bottom.
const Screen first{QRect(0, 0, 1920, 1080), QRect(0, 32, 1920, 1048)};
const Screen second{QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 964)};

struct Case {
    std::string name;
    QPoint pointer;
    QSize size;
    std::vector<Screen> screens;
    std::size_t primary;
    std::optional<QPoint> expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Placement : public testing::TestWithParam<Case> {};

TEST_P(Placement, KeepsThePanelInsideTheAvailableArea) {
    const Case& c = GetParam();
    EXPECT_EQ(SelectionServices::placement(c.pointer, c.size, c.screens, c.primary), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    testing::Values(
        // Left of and below the pointer.
        Case{"middle", {900, 500}, {440, 200}, {first, second}, 0, QPoint(876, 516)},
        // 8 inside the right edge (1920) and the bottom edge (1080).
        Case{"bottomRight",
             {1910, 1070},
             {440, 200},
             {first, second},
             0,
             QPoint(1920 - 440 - 8, 1080 - 200 - 8)},
        // 8 inside the left edge and below the top panel.
        Case{"topLeft", {3, 2}, {440, 200}, {first, second}, 0, QPoint(8, 32 + 8)},
        // On the second screen, kept above its dock.
        Case{"secondScreen",
             {2400, 1000},
             {440, 200},
             {first, second},
             0,
             QPoint(2400 - 24, 964 - 200 - 8)},
        // Outside every screen: the primary's area decides.
        Case{"noScreen", {-500, -500}, {440, 200}, {first, second}, 1, QPoint(1928, 8)},
        // Larger than the area: the right and top limits win.
        Case{"tooLarge", {100, 100}, {2000, 1200}, {first}, 0, QPoint(1920 - 2000 - 8, 32 + 8)},
        Case{"noScreens", {100, 100}, {440, 200}, {}, 0, std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// After every change of size the card lies 8 inside the visible frame, moved only as far as it
// must: pointers near each corner and the centre of a 1280×800 screen, grown from its opening
// height to the heights of a short, a longer and a bounded long answer.
TEST(PlacementAfterARefit, TheGrownCardStaysOnTheScreenMovedOnlyAsNeeded) {
    const Screen screen{QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 800)};
    const std::vector<QPoint> pointers = {{4, 4},      {1276, 4},  {4, 796},
                                          {1276, 796}, {640, 400}, {600, 600}};
    const int width = 440;
    const std::vector<int> heights = {120, 271, 420, 640};
    for (const QPoint pointer : pointers) {
        const QPoint opened = *SelectionServices::placement(pointer, {width, 90}, {screen}, 0);
        for (const int height : heights) {
            SCOPED_TRACE(std::to_string(pointer.x()) + "," + std::to_string(pointer.y()) + " h" +
                         std::to_string(height));
            const QRect grown(opened, QSize(width, height));
            const QPoint kept = SelectionServices::keptInside(grown, {screen}, 0);
            const QRect frame(kept, grown.size());
            EXPECT_TRUE(screen.available.adjusted(8, 8, -8, -8).contains(frame))
                << kept.x() << "," << kept.y();
            // Only as far as needed: an edge already inside stays where it was.
            if (grown.bottom() <= screen.available.bottom() - 8) EXPECT_EQ(kept.y(), opened.y());
            EXPECT_EQ(kept.x(), opened.x()) << "the width does not change";
        }
    }
    // Without screens it stays; on two screens the one holding most of it decides.
    EXPECT_EQ(SelectionServices::keptInside(QRect(10, 10, 440, 300), {}, 0), QPoint(10, 10));
    EXPECT_EQ(SelectionServices::keptInside(QRect(1700, 900, 440, 300), {first, second}, 0),
              QPoint(1920 - 440 - 8, 1080 - 300 - 8));
}

}  // namespace
}  // namespace dovra
