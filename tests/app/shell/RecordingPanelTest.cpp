// The recording panel on Qt's offscreen platform: its sizes and the saved live size, showing
// and hiding with their fades, reduced motion, and the saved place (debounced on virtual time,
// restored on the next show).

#include "tests/support/desktop/GuiTest.hpp"

#include "desktop/ReduceMotion.hpp"
#include "dictation/PanelPlacement.hpp"
#include "foundation/FakeClock.hpp"
#include "foundation/InMemoryUserDefaults.hpp"
#include "foundation/Json.hpp"
#include "shell/QtMainQueue.hpp"
#include "shell/RecordingBar.hpp"
#include "shell/RecordingPanel.hpp"

#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Runs Qt's event loop for a stretch of real time, read from the steady clock, so the fades and
// resizes really progress. It does not touch the fake clock. The short sleep keeps the loop from
// spinning when no events wait.
void pumpFor(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(2ms);
    }
}

// Two kinds of time meet here: animations run on real time through pumpFor() and settle(), while
// the delayed save of the place runs on clock_, which moves only in advance(). A test of the save
// must therefore advance the clock, as waiting alone does not bring it on.
class RecordingPanelTest : public testing::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        queue_ = std::make_shared<QtMainQueue>();
        setReduceMotionOverride(false);
        // The live size goes into the same defaults, so the observer filters by key. A test that
        // sets the placement key itself is counted too.
        writes_ = defaults_->observe([this](const std::string& key) {
            if (key == RecordingPanel::kPlacementKey) ++placementWrites_;
        });
    }
    void TearDown() override {
        panel_.reset();
        // Qt's animation timer must see its last animation go before the application does.
        pumpFor(30ms);
        // The override is set through a free function and would outlast this fixture, so it is
        // cleared for the tests that follow.
        setReduceMotionOverride(std::nullopt);
        queue_.reset();
        GuiTest::TearDown();
    }
    // Built on first use, so a test can put a size or a place into the defaults before the panel
    // exists.
    RecordingPanel& panel() {
        if (!panel_) {
            panel_ = std::make_unique<RecordingPanel>(
                nullptr, RecordingPanel::Dependencies{clock_, queue_, defaults_});
        }
        return *panel_;
    }
    // Lets the fades and resizes run out.
    void settle() {
        // Events run first, so an animation that starts from a queued event is under way before
        // isAnimating() is asked. The wait ends after about a second even if something still
        // animates; the expectations after it then have to catch that.
        pumpFor(20ms);
        for (int i = 0; i < 100 && panel().isAnimating(); ++i) pumpFor(10ms);
    }
    // Virtual time passes; what its timers posted runs.
    void advance(std::chrono::milliseconds by) {
        // The order matters: advancing makes the timers due, and their work is posted to the Qt
        // queue, so it takes effect only once events are pumped.
        clock_->advance(by);
        pumpFor(5ms);
    }
    std::optional<PanelPlacement> savedPlacement() const {
        const auto data = defaults_->dataValue(RecordingPanel::kPlacementKey);
        if (!data) return std::nullopt;
        return PanelPlacement::fromJson(parseJson(std::string(data->begin(), data->end())));
    }
    QRect available() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<QtMainQueue> queue_;
    std::shared_ptr<InMemoryUserDefaults> defaults_ = std::make_shared<InMemoryUserDefaults>();
    DefaultsObservation writes_;
    int placementWrites_ = 0;
    std::unique_ptr<RecordingPanel> panel_;
};

TEST(RecordingPanelSize, TheSavedLiveSizeCountsFrom300By120) {
    // Each side has its own lower limit, and the limit itself counts: 300 by 120 passes, while 250
    // by 300 fails on its width alone. 119.5 fails too, so the height is compared before any
    // rounding. The last three texts hold no full pair of numbers.
    const std::vector<std::pair<std::string, std::optional<QSizeF>>> cases{
        {"{440, 220}", QSizeF(440, 220)},
        {"{300, 120}", QSizeF(300, 120)},
        {"{250, 300}", std::nullopt},
        {"{500, 119.5}", std::nullopt},
        {"{612.5, 300}", QSizeF(612.5, 300)},
        {"", std::nullopt},
        {"garbage", std::nullopt},
        {"{700}", std::nullopt},
    };
    for (const auto& [text, size] : cases) {
        EXPECT_EQ(RecordingPanel::parseSize(text), size) << text;
    }
    EXPECT_EQ(RecordingPanel::sizeText(QSizeF(440, 220)), "{440, 220}");
    EXPECT_EQ(RecordingPanel::sizeText(QSizeF(612.5, 300)), "{612.5, 300}");
}

TEST_F(RecordingPanelTest, TheCompactAndWideBarsSitCentred48AboveTheBottom) {
    panel().show(false, false);
    settle();
    EXPECT_EQ(panel().size(), QSize(264, 44));
    EXPECT_EQ(panel().geometry().center().x(), available().center().x());
    // QRect::bottom() is one less than the real edge, hence the 1 added on both sides.
    EXPECT_EQ(panel().geometry().bottom() + 1, available().bottom() + 1 - 48);
    EXPECT_DOUBLE_EQ(panel().windowOpacity(), 1);

    panel().hide();
    settle();
    EXPECT_FALSE(panel().isVisible());
    panel().show(false, true);
    settle();
    // The wide bar takes the reference bar's centre and bottom.
    EXPECT_EQ(panel().size(), QSize(460, 64));
    EXPECT_EQ(panel().geometry().center().x(), available().center().x());
    EXPECT_EQ(panel().geometry().bottom() + 1, available().bottom() + 1 - 48);
}

TEST_F(RecordingPanelTest, ShowingTwiceNeitherResizesNorMoves) {
    panel().show(false, false);
    settle();
    // Moves the panel off its default place, so a second show that placed it afresh would change
    // the geometry compared below.
    panel().move(panel().pos() + QPoint(-30, -20));
    const QRect before = panel().geometry();
    const int revision = panel().visibilityRevision();
    panel().show(false, false);
    EXPECT_FALSE(panel().isAnimating() && panel().windowOpacity() < 1) << "no fade from 0";
    settle();
    EXPECT_EQ(panel().geometry(), before);
    EXPECT_EQ(panel().visibilityRevision(), revision + 1);
    EXPECT_DOUBLE_EQ(panel().windowOpacity(), 1);
}

TEST_F(RecordingPanelTest, AShowWithinTheFadeOutKeepsThePanelOpaque) {
    panel().show(false, false);
    settle();
    panel().hide();
    EXPECT_TRUE(panel().isVisible()) << "fading out";
    pumpFor(30ms);
    // The show comes while the fade-out is still under way. If the end of that fade still took
    // effect, the panel would be hidden or see-through after the wait.
    panel().show(false, false);
    pumpFor(300ms);
    EXPECT_TRUE(panel().isVisible());
    EXPECT_DOUBLE_EQ(panel().windowOpacity(), 1);
    EXPECT_FALSE(panel().isAnimating());
}

TEST_F(RecordingPanelTest, WithReducedMotionNothingFadesOrAnimates) {
    setReduceMotionOverride(true);
    // No events are pumped in this test, so each state must hold as soon as the call returns.
    panel().show(false, false);
    EXPECT_TRUE(panel().isVisible());
    EXPECT_DOUBLE_EQ(panel().windowOpacity(), 1);
    EXPECT_FALSE(panel().isAnimating());
    panel().show(false, true);
    EXPECT_EQ(panel().size(), QSize(460, 64)) << "resized at once";
    EXPECT_FALSE(panel().isAnimating());
    panel().hide();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_DOUBLE_EQ(panel().windowOpacity(), 1);
}

TEST_F(RecordingPanelTest, TheLiveWindowTakesTheSavedSizeOnlyWhenItCounts) {
    // Too narrow by 50, so the whole size is dropped for the default 440 by 220; the valid height
    // of 300 is not kept.
    defaults_->set(RecordingPanel::kLiveSizeKey, std::string("{250, 300}"));
    panel().show(true, false);
    settle();
    EXPECT_EQ(panel().size(), QSize(440, 220));
    EXPECT_TRUE(panel().state().live);
    EXPECT_FALSE(panel().state().textHidden);

    panel().hide();
    settle();
    defaults_->set(RecordingPanel::kLiveSizeKey, std::string("{500, 300}"));
    panel().show(true, false);
    settle();
    EXPECT_EQ(panel().size(), QSize(500, 300));

    // Collapsed: the bottom edge stays, the height is 76; nothing is saved from it.
    const int bottom = panel().geometry().bottom();
    panel().toggleText();
    settle();
    EXPECT_EQ(panel().size(), QSize(500, 76));
    EXPECT_EQ(panel().geometry().bottom(), bottom);
    // A width changed while collapsed must not be saved: a stored height of 76 is below 120 and
    // would make the next show fall back to the default size.
    panel().resize(620, 76);
    panel().saveLiveSize();
    EXPECT_EQ(defaults_->stringValue(RecordingPanel::kLiveSizeKey), "{500, 300}");
    // Expanding goes back to the stored 500 by 300, not to the 620 set while collapsed.
    panel().toggleText();
    settle();
    EXPECT_EQ(panel().size(), QSize(500, 300));
    panel().resize(640, 360);
    panel().saveLiveSize();
    EXPECT_EQ(defaults_->stringValue(RecordingPanel::kLiveSizeKey), "{640, 360}");

    // Back to compact while visible: the centre and the bottom edge stay.
    const QRect live = panel().geometry();
    panel().show(false, false);
    settle();
    EXPECT_EQ(panel().size(), QSize(264, 44));
    EXPECT_NEAR(panel().geometry().center().x(), live.center().x(), 1);
    EXPECT_EQ(panel().geometry().bottom(), live.bottom());
}

TEST_F(RecordingPanelTest, SeveralMovesWithinTheDelayWriteOnceAndTheNextShowComesBackThere) {
    panel().show(false, false);
    settle();
    advance(500ms);  // the show's own placement
    placementWrites_ = 0;

    const QPoint start = panel().pos();
    // Each move restarts the delay. The loop covers 400 ms of virtual time, so a delay counted
    // from the first move would have written by its end. The last move comes at 300 ms, which
    // leaves 100 ms already waited.
    for (int i = 1; i <= 4; ++i) {
        panel().move(start + QPoint(-40 * i, -30 * i));
        pumpFor(5ms);
        advance(100ms);
    }
    EXPECT_EQ(placementWrites_, 0) << "within 0.4 s of the last move";
    // 100 ms and 310 ms make 410 ms since the last move, just past the delay.
    advance(310ms);
    EXPECT_EQ(placementWrites_, 1);
    const QPoint moved = panel().pos();
    ASSERT_TRUE(savedPlacement());
    EXPECT_EQ(savedPlacement()->displayID, QGuiApplication::primaryScreen()->name().toStdString());

    panel().hide();
    settle();
    panel().move(0, 0);  // wherever it went meanwhile
    panel().show(false, false);
    settle();
    EXPECT_EQ(panel().pos(), moved);
    advance(500ms);
    EXPECT_EQ(placementWrites_, 1) << "the same place again changes nothing";
}

TEST_F(RecordingPanelTest, APlacementOnADisplayThatIsGoneLandsOnThePrimaryScreen) {
    // The fractions 1 and 1 mean the right edge and the top, so the vertical one counts upwards
    // from the bottom.
    const std::string text = PanelPlacement{"gone-display", 1, 1}.toJson().dump();
    defaults_->set(RecordingPanel::kPlacementKey, Bytes(text.begin(), text.end()));
    panel().show(false, true);
    settle();
    // The wide bar at the right edge of the primary screen, its bottom where the reference
    // bar's is at the top: 48 points of it stay on the display.
    EXPECT_EQ(panel().geometry().right(), available().right());
    EXPECT_EQ(panel().geometry().bottom() + 1, available().top() + 48);
}

TEST_F(RecordingPanelTest, AHiddenPanelRunsNoTimer) {
    panel().show(false, false);
    pumpFor(30ms);
    // No events run between this show and the hide, so the resize cannot have finished when the
    // hide arrives.
    panel().show(true, false);  // a resize under way
    panel().hide();
    settle();
    EXPECT_FALSE(panel().isVisible());
    EXPECT_FALSE(panel().isAnimating());
    EXPECT_FALSE(panel().bar()->elapsedTimerActive());
    EXPECT_EQ(panel().size(), QSize(440, 220)) << "the resize ends where it was going";
}

}  // namespace
}  // namespace dovra
