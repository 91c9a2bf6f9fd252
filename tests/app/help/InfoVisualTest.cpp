// The info cards' demonstrations on a real X server, driven by a fake clock: the phase the
// clock's date gives, the timer while shown and none while hidden or under reduce motion, the
// blend between pictures, the colour scheme. Every topic is grabbed at every phase and kept as
// test output (info-shots/), to be looked at, never compared pixel for pixel.

#include <gtest/gtest.h>

#include "desktop/ReduceMotion.hpp"
#include "foundation/FakeClock.hpp"
#include "help/InfoCard.hpp"
#include "help/InfoDemo.hpp"
#include "help/InfoVisual.hpp"
#include "tests/support/ScratchFolder.hpp"
#include "tests/support/desktop/PrivateDesktop.hpp"

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace dovra::test {
namespace {

using namespace std::chrono_literals;

// Puts info cards in real windows and moves a fake clock under them, so each expected step is
// computed from a date with `stepOf` instead of being waited for. `showCard` builds a window and
// hands back its card, `advance` moves virtual time and `settle` runs what the clock posted, after
// which a test reads the card's visual. The clock's count of pending timers tells whether a card
// is being driven or stands still. The cards of a test share one clock, and `hosts_` owns their
// windows, so a card pointer holds until that vector is cleared.
constexpr double kStart = 700000000.0;  // step 1272727272, 0.4 s into it

class InfoVisualTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QApplication keeps a reference to argc and uses argv for as long as it lives, so both
        // are static; locals would dangle once SetUp returns.
        static int argc = 1;
        static char name[] = "test_app_help";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // Fixed to "not reduced" so that the desktop's own setting has no say; a test that needs
        // reduced motion overrides it again.
        setReduceMotionOverride(false);
    }
    void TearDown() override {
        // Widgets have to be destroyed while the application still exists, so the windows go
        // first. The override does not belong to the fixture and is handed back here, or it would
        // reach the next test.
        hosts_.clear();
        setReduceMotionOverride(std::nullopt);
        app_.reset();
    }

    // A window holding one card, 300 wide as the info button's popover holds it.
    InfoCard* showCard(InfoTopic topic, int width = 300) {
        // The window owns the layout and the card. With 16 on each side, a width of 300 leaves 268
        // for the card.
        auto host = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(16, 16, 16, 16);
        auto* card = new InfoCard(topic, clock_, host.get());
        layout->addWidget(card);
        host->setFixedWidth(width);
        host->show();
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this method has one
        // to return.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        settle();
        hosts_.push_back(std::move(host));
        return card;
    }

    // Lets the clock's firings (posted to the main thread) run.
    static void settle() {
        // Several rounds, because an event handled in one round may post another that has to run
        // before the test looks.
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Moves virtual time in frame-sized steps, running what each firing posts.
    void advance(std::chrono::microseconds by) {
        // A frame is 16666 µs after integer division, so 550 ms becomes 33 frames (549978 µs) and
        // a last advance of 22 µs. The remainder is advanced separately to keep the total exact.
        constexpr std::chrono::microseconds frame(1000000 / 60);
        while (by > frame) {
            clock_->advance(frame);
            settle();
            by -= frame;
        }
        clock_->advance(by);
        settle();
    }

    static std::int64_t stepOf(double seconds) { return InfoDemo::stepAt(seconds); }

    // Order matters: the display has to exist before its name goes into DISPLAY, and both
    // variables have to be set before SetUp builds the application.
    PrivateDesktop desktop_{{.screen = "800x600x24"}};
    ScopedEnv display_{"DISPLAY", desktop_.displayName().c_str()};
    ScopedEnv platform_{"QT_QPA_PLATFORM", "xcb"};
    // The desktop's settings in memory: no settings daemon to reach over a bus.
    ScopedEnv settings_{"GSETTINGS_BACKEND", "memory"};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Date{kStart});
    std::unique_ptr<QApplication> app_;
    std::vector<std::unique_ptr<QWidget>> hosts_;
};

TEST_F(InfoVisualTest, ThePhaseFollowsTheClocksDateAndMovesOnEveryStep) {
    InfoVisual* visual = showCard(InfoTopic::dictation)->visual();
    const std::int64_t first = stepOf(kStart);
    EXPECT_EQ(visual->step(), first);
    EXPECT_EQ(visual->frame().phase, InfoDemo::phase(InfoTopic::dictation, first));
    EXPECT_EQ(clock_->pendingTimers(), 1u) << "one timer while shown";

    advance(550ms);
    EXPECT_EQ(visual->step(), first + 1);
    EXPECT_EQ(visual->frame().phase, InfoDemo::phase(InfoTopic::dictation, first + 1));
    advance(550ms);
    EXPECT_EQ(visual->step(), first + 2);
    EXPECT_EQ(clock_->pendingTimers(), 1u) << "still one pending at a time";

    // The wall clock jumps (the user sets the time): the next redraw follows the date.
    clock_->setDate(Date{kStart + 55.0});
    // 55 s are 100 steps of 0.55 s, so the expected step is `first + 101`. A visual that merely
    // counted its timer's firings would be at `first + 3`.
    advance(550ms);
    EXPECT_EQ(visual->step(), stepOf(kStart + 55.0 + 0.55));
}

TEST_F(InfoVisualTest, TwoCardsOpenedTwoSecondsApartShowTheSameStep) {
    InfoVisual* first = showCard(InfoTopic::realtime)->visual();
    advance(2200ms);
    InfoVisual* second = showCard(InfoTopic::realtime)->visual();
    EXPECT_LE(std::abs(first->step() - second->step()), 1);
    EXPECT_EQ(second->step(), stepOf(kStart + 2.2));
    advance(550ms);
    EXPECT_LE(std::abs(first->step() - second->step()), 1);
}

TEST_F(InfoVisualTest, ReduceMotionDrawsTheStaticStepWithoutATimerAndSwitchesBothWaysAtOnce) {
    setReduceMotionOverride(true);
    InfoVisual* visual = showCard(InfoTopic::keyboard)->visual();
    EXPECT_TRUE(visual->motionReduced());
    EXPECT_EQ(visual->frame().phase, InfoDemo::staticStep(InfoTopic::keyboard));
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    advance(1100ms);
    EXPECT_EQ(visual->frame().phase, InfoDemo::staticStep(InfoTopic::keyboard));

    setReduceMotionOverride(false);
    // Nothing is advanced between the switch and the checks, so the step for 1.1 s later has to
    // come from the clock's date at once, not from a next firing.
    settle();
    EXPECT_FALSE(visual->motionReduced());
    EXPECT_EQ(visual->step(), stepOf(kStart + 1.1));
    EXPECT_EQ(clock_->pendingTimers(), 1u);
    advance(550ms);
    EXPECT_EQ(visual->step(), stepOf(kStart + 1.65));

    setReduceMotionOverride(true);
    settle();
    EXPECT_TRUE(visual->motionReduced());
    EXPECT_FALSE(visual->blending());
    EXPECT_EQ(visual->frame().phase, InfoDemo::staticStep(InfoTopic::keyboard));
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

TEST_F(InfoVisualTest, AHiddenCardKeepsNoTimerAndStartsFromTheClockWhenShownAgain) {
    InfoCard* card = showCard(InfoTopic::usage);
    ASSERT_EQ(clock_->pendingTimers(), 1u);
    hosts_.back()->hide();
    settle();
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    advance(5s);
    hosts_.back()->show();
    settle();
    // 5 s are a little over nine steps. No timer ran meanwhile, so the step can be right only if
    // showing reads the date anew.
    EXPECT_EQ(card->visual()->step(), stepOf(kStart + 5.0));
    EXPECT_EQ(clock_->pendingTimers(), 1u);
    hosts_.clear();
    settle();
    EXPECT_EQ(clock_->pendingTimers(), 0u) << "a card that goes takes its timer along";
}

TEST_F(InfoVisualTest, ADarkPaletteChangesOnlyTheUsageColours) {
    InfoCard* usage = showCard(InfoTopic::usage);
    InfoCard* style = showCard(InfoTopic::style);
    const QImage lightUsage = usage->visual()->grab().toImage();
    const DemoFrame lightStyle = style->visual()->frame();
    EXPECT_EQ(usage->visual()->scheme(), ColorScheme::light);

    QPalette dark = usage->palette();
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    // Set on the windows, from which the cards inherit it. The clock stands still here, so a
    // changed picture comes from the palette and not from a new phase.
    for (auto& host : hosts_) host->setPalette(dark);
    settle();
    EXPECT_EQ(usage->visual()->scheme(), ColorScheme::dark);
    EXPECT_EQ(usage->visual()->frame().part("bar.8")->color.rgb, InfoDemo::kUsageDark.ninth);
    EXPECT_EQ(style->visual()->frame().parts, lightStyle.parts);
    EXPECT_NE(usage->visual()->grab().toImage(), lightUsage) << "redrawn at once";
}

TEST_F(InfoVisualTest, ABlendEndsOnTheNewPictureAfterItsTime) {
    // The loop moves whole steps of 550 ms, so the date stays 0.4 s into a step as at the start.
    InfoVisual* visual = showCard(InfoTopic::appearance)->visual();
    // To the moment the dark panel is selected (k = 3).
    while (visual->frame().phase != 2) advance(550ms);
    advance(550ms);
    ASSERT_EQ(visual->frame().phase, 3);
    EXPECT_TRUE(visual->blending());
    // Together the two advances bound the blend: still running after 200 ms more, over after 350
    // ms.
    advance(200ms);
    EXPECT_TRUE(visual->blending());
    advance(150ms);
    EXPECT_FALSE(visual->blending());
    EXPECT_EQ(clock_->pendingTimers(), 1u);

    // The same picture as a card shown at that step without a blend.
    clock_->setDate(Date{(static_cast<double>(visual->step()) + 0.5) * InfoDemo::kStepSeconds});
    // The 350 ms carried the date from 0.4 s to 0.75 s, beyond the 0.55 s step, so a card opened
    // at that date would show the next picture. Hence the date set to the middle of `visual`'s own
    // step, half a step from either neighbour.
    InfoVisual* fresh = showCard(InfoTopic::appearance)->visual();
    ASSERT_EQ(fresh->step(), visual->step());
    EXPECT_EQ(visual->grab().toImage(), fresh->grab().toImage());
}

TEST_F(InfoVisualTest, EveryTopicAtEveryPhaseIsKeptAsAPicture) {
    const std::filesystem::path folder = std::filesystem::current_path() / "info-shots";
    std::filesystem::create_directories(folder);
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Window, QColor(0x24, 0x24, 0x26));
    dark.setColor(QPalette::WindowText, QColor(0xf2, 0xf2, 0xf2));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9e));
    dark.setColor(QPalette::Base, QColor(0x1c, 0x1c, 0x1e));
    for (const bool night : {false, true}) {
        for (InfoTopic topic : allInfoTopics) {
            InfoCard* card = showCard(topic);
            QWidget* host = hosts_.back().get();
            if (night) host->setPalette(dark);
            const std::int64_t base = stepOf(clock_->date().secondsSince2001);
            for (int k = 0; k < InfoDemo::loopLength(topic); ++k) {
                // A fresh showing at the date of phase k, so no blend is caught halfway.
                host->hide();
                const std::int64_t n = InfoDemo::loopLength(topic);
                // The first step from `base` on whose remainder by `n` is `k`. With n = 5, base =
                // 1272727272 (remainder 2) and k = 1, the inner remainder is -1, adding 5 makes 4,
                // and base + 4 has remainder 1. Without the added `n`, a negative remainder would
                // lead back before `base`.
                const std::int64_t step = base + ((k - base % n) % n + n) % n;
                clock_->setDate(Date{(static_cast<double>(step) + 0.5) * InfoDemo::kStepSeconds});
                host->show();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
                settle();
                ASSERT_EQ(card->visual()->frame().phase, k);
                const std::string name = std::string(rawValue(topic)) + "-" + std::to_string(k) +
                                         (night ? "-dark" : "") + ".png";
                EXPECT_TRUE(host->grab().save(QString::fromStdString((folder / name).string())));
            }
            // Destroys the window and the card in it, so `hosts_.back()` is the next topic's
            // window.
            hosts_.clear();
        }
    }
}

}  // namespace
}  // namespace dovra::test
