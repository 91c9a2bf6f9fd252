// The recording bar's pieces on Qt's offscreen platform: the elapsed text, the level meter,
// the processing percentage and fill, the controls of each bar, and the completion check's
// single report.

#include "tests/support/desktop/GuiTest.hpp"

#include "desktop/ReduceMotion.hpp"
#include "shell/CompletionCheck.hpp"
#include "shell/LevelMeter.hpp"
#include "shell/LiveTextView.hpp"
#include "shell/ProcessingBar.hpp"
#include "shell/RecordingBar.hpp"
#include "ui/CheckShape.hpp"

#include <QAccessible>
#include <QScrollBar>
#include <QTest>
#include <QVariantAnimation>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace dovra {
namespace {

using testing::GuiTest;
using C = RecordingBar::Control;
using Kind = AppModel::Bar::Kind;

// Stands for an unusable input; the cases below expect it to be treated like 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs the event loop for a stretch of real time (an interval the views need, not a wait).
void pumpFor(std::chrono::milliseconds duration) {
    // Runs for at least the given time, unlike a wait that ends on a condition. Between rounds it
    // sleeps briefly so as not to keep the processor busy.
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST(RecordingBarText, ElapsedTimeReadsWholeMinutesAndSeconds) {
    // Seconds are cut off, not rounded, so 59.9 still reads 0:59. Minutes do not roll over into
    // hours: 3725 = 62 × 60 + 5 gives 62:05. Negative and non-finite values read 0:00.
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0:00"},     {59.9, "0:59"},   {60, "1:00"},
        {3725, "62:05"}, {-1, "0:00"},     {kNaN, "0:00"},
        {-0.5, "0:00"},  {599.99, "9:59"}, {std::numeric_limits<double>::infinity(), "0:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(RecordingBar::elapsedText(seconds), text) << seconds;
    }
}

TEST(RecordingBarText, TheMeterHeightsAndColoursFollowTheLevel) {
    struct Case {
        double level;
        std::array<double, 9> heights;
        bool loud;
    };
    // Silence leaves the nine bars at their base height of 4.
    const std::array<double, 9> quiet{4, 4, 4, 4, 4, 4, 4, 4, 4};
    std::array<double, 9> full{};
    for (std::size_t i = 0; i < 9; ++i) {
        // The level is multiplied by 1.4 and the bar's weight, capped at 1, then scaled to 18 and
        // added to the base of 4. The cap keeps a bar within 22.
        full[i] = std::min(1.4 * LevelMeter::weights[i], 1.0) * 18 + 4;
    }
    std::array<double, 9> faint{};
    // At this level the product stays far below 1, so the cap plays no part.
    for (std::size_t i = 0; i < 9; ++i) faint[i] = 0.02 * 1.4 * LevelMeter::weights[i] * 18 + 4;
    // Levels above 1 count as 1, and negative or NaN levels as 0. Loudness starts just above 0.02:
    // that value itself is still quiet, while 0.0201 below is loud.
    const std::vector<Case> cases{
        {0, quiet, false}, {0.02, faint, false}, {1, full, true},
        {2, full, true},   {kNaN, quiet, false}, {-3, quiet, false},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < 9; ++i) {
            // Exact to within rounding, so the expected heights repeat the order of the
            // calculation.
            EXPECT_DOUBLE_EQ(LevelMeter::barHeight(c.level, i), c.heights[i])
                << "level " << c.level << " bar " << i;
        }
        EXPECT_EQ(LevelMeter::isLoud(c.level), c.loud) << c.level;
    }
    // The tallest bar reaches the frame; the last is 4 + 0.42 × 18.
    EXPECT_DOUBLE_EQ(LevelMeter::barHeight(1, 3), 22);
    // The last bar's weight is 0.3, as 1.4 × 0.3 = 0.42.
    EXPECT_DOUBLE_EQ(LevelMeter::barHeight(1, 8), 4 + 0.42 * 18);
    EXPECT_TRUE(LevelMeter::isLoud(0.0201));
}

TEST(RecordingBarText, ThePercentageRoundsHalvesAwayFromZero) {
    // Worked through, 0.125 is 12.5 and becomes 13%, 0.005 is 0.5 and becomes 1%, and 0.994 is
    // 99.4 and becomes 99%. Results stay within 0% and 100%, and NaN counts as 0.
    const std::vector<std::pair<double, std::string>> cases{
        {0, "0%"},    {0.125, "13%"}, {0.994, "99%"}, {1.2, "100%"},
        {-0.4, "0%"}, {kNaN, "0%"},   {0.005, "1%"},  {0.5, "50%"},
    };
    for (const auto& [progress, text] : cases) {
        EXPECT_EQ(ProcessingBar::percentText(progress), text) << progress;
    }
    // The fill starts 6 wide and never passes the track.
    EXPECT_DOUBLE_EQ(ProcessingBar::fillWidth(0, 200), 6);
    // Progress above 1 counts as 1, so the fill stops at the full 200.
    EXPECT_DOUBLE_EQ(ProcessingBar::fillWidth(1.2, 200), 200);
    EXPECT_DOUBLE_EQ(ProcessingBar::fillWidth(0.5, 200), 100);
    EXPECT_DOUBLE_EQ(ProcessingBar::fillWidth(kNaN, 200), 6);
}

TEST(RecordingBarText, EachBarHasItsControlsInOrder) {
    using V = RecordingBar::BarView;
    // The flags after the kind apply to different bars: the first brings the pause control while
    // recording, the second turns processing into the busy form, and the last three add buttons to
    // a message. The last of them alone brings restart.
    struct Case {
        V view;
        std::vector<C> controls;
    };
    const std::vector<Case> cases{
        {V{Kind::hidden}, {}},
        {V{Kind::recording, true}, {C::pause, C::meter, C::elapsed, C::spacer, C::stop, C::cancel}},
        // Without pausing the meter comes first.
        {V{Kind::recording, false}, {C::meter, C::elapsed, C::spacer, C::stop, C::cancel}},
        {V{Kind::processing}, {C::processing, C::cancel}},
        {V{Kind::processing, false, true}, {C::busy, C::spacer, C::cancel}},
        {V{Kind::completing}, {C::processing}},
        {V{Kind::message}, {C::icon, C::text, C::spacer, C::close}},
        {V{Kind::message, false, false, true, true, true},
         {C::icon, C::text, C::spacer, C::copy, C::paste, C::retry, C::restart, C::close}},
        {V{Kind::message, false, false, false, false, true},
         {C::icon, C::text, C::spacer, C::restart, C::close}},
    };
    for (const Case& c : cases) {
        // The enum has no printed form, so a failure shows its number.
        EXPECT_EQ(RecordingBar::controls(c.view), c.controls) << static_cast<int>(c.view.kind);
    }
}

TEST(RecordingBarText, TheCheckIsAPolylineThatTrims) {
    const QRectF r(0, 0, 100, 100);
    const QPainterPath full = CheckShape::path(r);
    // One starting point and two lines, which makes three elements.
    ASSERT_EQ(full.elementCount(), 3);
    EXPECT_EQ(QPointF(full.elementAt(0)), QPointF(12, 50));
    EXPECT_EQ(QPointF(full.elementAt(1)), QPointF(40, 85));
    EXPECT_EQ(QPointF(full.elementAt(2)), QPointF(92, 15));
    EXPECT_EQ(CheckShape::trimmed(r, 1).currentPosition(), QPointF(92, 15));
    EXPECT_EQ(CheckShape::trimmed(r, 0).currentPosition(), QPointF(12, 50));
    // NaN trims like 0, leaving the path at its starting point.
    EXPECT_EQ(CheckShape::trimmed(r, kNaN).currentPosition(), QPointF(12, 50));
    // The strokes are about 44.8 and 87.2 long, together about 132. Half of that is 66, which is
    // some 21 past the corner at (40, 85), so x has grown beyond 40 and y has fallen below 85.
    const QPointF half = CheckShape::trimmed(r, 0.5).currentPosition();
    // Halfway along lies on the second stroke, past the corner.
    EXPECT_GT(half.x(), 40);
    EXPECT_LT(half.y(), 85);
}

class RecordingViewsTest : public GuiTest {
protected:
    void TearDown() override {
        // The override outlives a single view, so it is cleared to keep it from reaching the next
        // test.
        setReduceMotionOverride(std::nullopt);
        // Qt's animation timer must see its last animation go before the application does.
        pumpFor(std::chrono::milliseconds(30));
        GuiTest::TearDown();
    }
};

TEST_F(RecordingViewsTest, WithReducedMotionTheCheckIsWholeAtOnceAndReportsOnceOnTheNextTurn) {
    setReduceMotionOverride(true);
    int reports = 0;
    CompletionCheck check([&] { ++reports; });
    check.show();
    // With reduced motion nothing is drawn step by step, so the amount is 1 straight after show.
    EXPECT_DOUBLE_EQ(check.amount(), 1);
    EXPECT_EQ(reports, 0) << "reported within the show itself";
    // The report waits for the event loop, so a single turn must deliver it.
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, 1);
    pumpFor(std::chrono::milliseconds(300));  // past the fallback
    EXPECT_EQ(reports, 1);
    // Shown again, an already reported check stays quiet.
    check.hide();
    // The second show must not count as a new completion; the wait gives a late report time to
    // appear.
    check.show();
    pumpFor(std::chrono::milliseconds(250));
    EXPECT_EQ(reports, 1);
}

TEST_F(RecordingViewsTest, AnAnimationThatEndsBeforeTheFallbackReportsOnce) {
    setReduceMotionOverride(false);
    int reports = 0;
    CompletionCheck check([&] { ++reports; });
    // Heard after the check's own handler of the drawing's end, so the report must be in by
    // then. A loaded machine may let the fallback report first; that is allowed, and still one.
    auto* animation = check.findChild<QVariantAnimation*>();
    ASSERT_NE(animation, nullptr);
    // Starts at -1 to tell a drawing that has not ended from one that ended with 0 reports.
    int reportsAtTheDrawingsEnd = -1;
    QObject::connect(animation, &QVariantAnimation::finished,
                     [&] { reportsAtTheDrawingsEnd = reports; });
    check.show();
    EXPECT_LT(check.amount(), 1);
    // At most 2000 rounds of 10 ms or more, so a slow machine has at least 20 seconds before the
    // test gives up.
    for (int turn = 0; turn < 2000 && reportsAtTheDrawingsEnd < 0; ++turn) {
        pumpFor(std::chrono::milliseconds(10));
    }
    ASSERT_GE(reportsAtTheDrawingsEnd, 0) << "the drawing never ended";
    EXPECT_EQ(reportsAtTheDrawingsEnd, 1) << "the drawing's end did not report";
    EXPECT_DOUBLE_EQ(check.amount(), 1);
    EXPECT_TRUE(check.reported());
    // Gives the fallback timer time to fire as well, which must not add a second report.
    pumpFor(std::chrono::milliseconds(CompletionCheck::kFallbackMs + 100));  // past the fallback
    EXPECT_EQ(reports, 1);
}

TEST_F(RecordingViewsTest, AProcessingBarDrawsANewCheckForEachFinish) {
    setReduceMotionOverride(true);
    int reports = 0;
    ProcessingBar bar;
    bar.resize(300, 28);
    bar.show();
    // The second argument says whether processing has finished; until then there is no check.
    bar.set(0.3, false, true, [] {});
    EXPECT_EQ(bar.check(), nullptr);
    bar.set(1, true, true, [&] { ++reports; });
    ASSERT_NE(bar.check(), nullptr);
    pumpFor(std::chrono::milliseconds(250));
    EXPECT_EQ(reports, 1);
    bar.set(1, true, true, [&] { ++reports; });  // still finished: no new check
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(reports, 1);
    // Going back to unfinished removes the check, which is what lets the next finish make a new
    // one and report again. The count goes from 1 to 2, not to 3, because the repeated call in
    // between added nothing.
    bar.set(0, false, true, [] {});
    EXPECT_EQ(bar.check(), nullptr);
    bar.set(1, true, true, [&] { ++reports; });
    pumpFor(std::chrono::milliseconds(250));
    EXPECT_EQ(reports, 2);
}

TEST_F(RecordingViewsTest, TheProcessingRowIsOneAccessibleElementWithThePercentage) {
    // Turned on by hand, as no screen reader does it here.
    QAccessible::setActive(true);
    ProcessingBar bar;
    bar.show();
    bar.set(0.125, false, true, [] {});
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(element, nullptr);
    // The label and the percentage are not offered as separate children; they are the name and
    // value of the row.
    EXPECT_EQ(element->childCount(), 0);
    EXPECT_EQ(element->text(QAccessible::Name).toStdString(), "Processing…");
    EXPECT_EQ(element->text(QAccessible::Value).toStdString(), "13%");
    bar.set(0.994, false, true, [] {});
    // Read through the interface fetched before the change, so the value must follow the bar and
    // not be fixed at the time of the query.
    EXPECT_EQ(element->text(QAccessible::Value).toStdString(), "99%");
}

TEST_F(RecordingViewsTest, TheMeterTakesItsLevelAtOnceWhileHiddenAndAnimatesWhileShown) {
    LevelMeter meter;
    QAccessible::setActive(true);
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&meter);
    ASSERT_NE(element, nullptr);
    EXPECT_TRUE(element->state().invisible) << "decoration, not read";
    // Not shown yet, so there is nothing to animate and the level jumps. The comparison uses 0.8f
    // too, because 0.8 as a float is not quite 0.8 as a double.
    meter.setLevel(0.8f);
    EXPECT_DOUBLE_EQ(meter.shownLevel(), 0.8f);
    meter.show();
    meter.setLevel(0.2f);
    // Read before the event loop turns, so the meter still shows the old level. The tolerance
    // covers the difference between float and double.
    EXPECT_NEAR(meter.shownLevel(), 0.8, 1e-6) << "the change is animated";
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_NEAR(meter.shownLevel(), 0.2, 1e-6);
    // NaN is stored as 0, so it cannot spread into later heights.
    meter.setLevel(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(meter.level(), 0.0f);
}

TEST_F(RecordingViewsTest, LiveTextFollowsTheEndOnlyFromTheBottom) {
    LiveTextView view;
    // Low enough that 40 lines overflow it; without a scroll range the test could show nothing.
    view.resize(200, 60);
    view.show();
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\n";
    view.setLiveText(text, true);
    // Lets the view finish its layout before the scroll bar's range is read.
    QCoreApplication::processEvents();
    QScrollBar* bar = view.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "new text at the bottom is followed";
    EXPECT_TRUE(view.isRaw());

    // A position well away from the end, as a reader would leave it. The longer text set next must
    // not move it.
    bar->setValue(10);
    text += "more\nand more\n";
    view.setLiveText(text, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 10) << "a reader scrolled up keeps the place";
    EXPECT_FALSE(view.isRaw());
    EXPECT_TRUE(view.isReadOnly());

    // Back at the bottom, the view follows new text again, so the choice depends on where the bar
    // stands at each update and not on an earlier scroll.
    bar->setValue(bar->maximum());
    text += "the end\n";
    view.setLiveText(text, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace dovra
