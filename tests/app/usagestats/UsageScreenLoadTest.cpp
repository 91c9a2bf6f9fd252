/*
 * Takes the screen through its load cycle: shown, asking, answered or refused, retried and left. A
 * question waits on a pool thread in the held source until the test answers its period key or the
 * screen stops it, and the outcome reaches the screen when the queue runs. The tests therefore
 * alternate between running the queue and waiting on the source's counts. Moving the clock or the
 * period in between shows which answers still apply and when the anchor follows today.
 */
#include "tests/app/usagestats/UsageScreenFixture.hpp"

namespace dovra::testing {
namespace {

using UsageScreenLoadTest = UsageScreenFixture;

TEST_F(UsageScreenLoadTest, FirstShowLoadsTodayThenShowsIt) {
    auto screen = makeScreen();
    int notices = 0;
    Subscription watching = screen->observeChanges([&] { ++notices; });
    // Zeroed after subscribing, so the counts below cover just what appear() and the answer cause.
    notices = 0;
    EXPECT_EQ(screen->period(), UsageView::day);
    EXPECT_EQ(screen->anchor(), LocalDay(2024, 3, 14));
    // The identity is the period key plus a reload count, which a retry raises even though the
    // period stays the same.
    EXPECT_EQ(screen->identity(), "day|2024-03-14|0");

    screen->appear();
    queue_->runUntilIdle();
    ASSERT_TRUE(source_->waitAsked(1));
    EXPECT_EQ(source_->asked(), std::vector<std::string>{"day|2024-03-14"});
    EXPECT_EQ(source_->offsets(), std::vector<std::int64_t>{240}) << "minutes west, in EDT";
    EXPECT_EQ(screen->currentData(), nullptr);
    EXPECT_FALSE(screen->failed());
    EXPECT_EQ(screen->lastToday(), LocalDay(2024, 3, 14));
    EXPECT_EQ(notices, 1) << "one notice for the load's start";

    source_->answer("day|2024-03-14", usageAnswer(UsageView::day, screen->anchor(), {0, 7}));
    ASSERT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
    // Drains what is left, so a surplus notice would show in the count of 2 below.
    queue_->runUntilIdle();
    EXPECT_EQ(screen->currentData()->totalChars, 7);
    EXPECT_EQ(screen->dataKey(), "day|2024-03-14");
    EXPECT_EQ(notices, 2);
}

TEST_F(UsageScreenLoadTest, ANewPeriodDropsTheHeldAnswerOfTheOld) {
    auto screen = makeScreen();
    screen->appear();
    queue_->runUntilIdle();
    ASSERT_TRUE(source_->waitAsked(1));

    screen->setPeriod(UsageView::week);
    EXPECT_EQ(screen->anchor(), LocalDay(2024, 3, 14));
    // The stop has to be seen before the late answer is given; otherwise the waiting question
    // could still take that answer and return normally.
    ASSERT_TRUE(source_->waitStopped(1)) << "the day's question was stopped";
    queue_->runUntilIdle();
    ASSERT_TRUE(source_->waitAsked(2));
    EXPECT_EQ(source_->asked()[1], "week|2024-03-11");
    // Released late, the day's answer reaches nobody.
    source_->answer("day|2024-03-14", usageAnswer(UsageView::day, LocalDay(2024, 3, 14), {5}));
    source_->answer("week|2024-03-11", usageAnswer(UsageView::week, screen->anchor(), {3, 4}));
    ASSERT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
    EXPECT_EQ(screen->dataKey(), "week|2024-03-11");
    EXPECT_EQ(screen->currentData()->totalChars, 7);
    EXPECT_FALSE(screen->failed());

    // The same period again: nothing moves, nothing is asked.
    screen->step(-1);
    // The step put the anchor in the previous week. Choosing the view already shown must leave it
    // there, whereas choosing a different view starts again from today.
    const LocalDay before = screen->anchor();
    screen->setPeriod(UsageView::week);
    queue_->runUntilIdle();
    EXPECT_EQ(screen->anchor(), before);
    // The third question is the step's own, for the week of March 4. A count above 3 would mean
    // the repeated setPeriod had asked again.
    ASSERT_TRUE(source_->waitAsked(3));
    EXPECT_EQ(source_->asked().size(), 3u);
    screen->disappear();
}

TEST_F(UsageScreenLoadTest, StepsMoveByPeriodsWithinTheWindow) {
    struct Case {
        UsageView view;
        std::int64_t by;
        std::string key;
        bool back;
        bool forward;
    };
    // Each case starts on a new screen at March 14 and steps once. A step that would leave the
    // window, or go past today, changes nothing: two years back stays at 2024, and one week ahead
    // stays at March 11. In the year view 2023 is the last reachable period, so stepping back is
    // refused there.
    for (const Case& c : std::vector<Case>{
             {UsageView::day, 0, "day|2024-03-14", true, false},
             {UsageView::day, -1, "day|2024-03-13", true, true},
             {UsageView::week, -1, "week|2024-03-04", true, true},
             {UsageView::month, -2, "month|2024-01-01", true, true},
             {UsageView::year, -1, "year|2023-01-01", false, true},
             // 2022 ends before the window: the anchor stays.
             {UsageView::year, -2, "year|2024-01-01", true, false},
             {UsageView::week, 1, "week|2024-03-11", true, false},
         }) {
        // The screen is not shown, so the cases check the period arithmetic without any question
        // being asked.
        auto screen = makeScreen();
        screen->setPeriod(c.view);
        screen->step(c.by);
        EXPECT_EQ(screen->periodKey(), c.key) << c.key;
        EXPECT_EQ(screen->canStepBack(), c.back) << c.key;
        EXPECT_EQ(screen->canStepForward(), c.forward) << c.key;
    }
    // Back into the current week from the last: today, not its Monday.
    auto screen = makeScreen();
    screen->setPeriod(UsageView::week);
    screen->step(-1);
    EXPECT_NE(screen->anchor(), LocalDay(2024, 3, 14));
    screen->step(1);
    EXPECT_EQ(screen->anchor(), LocalDay(2024, 3, 14));
}

TEST_F(UsageScreenLoadTest, AFailureOffersARetryThatLoadsAgain) {
    auto screen = makeScreen();
    screen->appear();
    queue_->runUntilIdle();
    // An empty answer makes the held source throw, which the screen reports as a failure.
    source_->answer("day|2024-03-14", std::nullopt);
    ASSERT_TRUE(settle([&] { return screen->failed(); }));
    EXPECT_EQ(screen->currentData(), nullptr);
    EXPECT_EQ(screen->dataKey(), "");

    screen->retry();
    EXPECT_EQ(screen->identity(), "day|2024-03-14|1");
    queue_->runUntilIdle();
    // The failure clears when the reload starts, before its answer, so the screen does not show an
    // error while it is asking.
    EXPECT_FALSE(screen->failed()) << "back to loading";
    ASSERT_TRUE(source_->waitAsked(2));
    source_->answer("day|2024-03-14", usageAnswer(UsageView::day, screen->anchor(), {2}));
    ASSERT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
    EXPECT_FALSE(screen->failed());
}

TEST_F(UsageScreenLoadTest, MidnightMovesTheAnchorOnlyFromTheLastDay) {
    for (bool steppedBack : {false, true}) {
        // The clock is shared by both rounds and the first one leaves it past midnight, so it goes
        // back before the screen is made.
        clock_->setDate(utcDate(2024, 3, 15, 3, 50));  // 23:50 on the 14th in New York
        auto screen = loaded(UsageView::day, {1});
        if (steppedBack) {
            screen->step(-1);
            queue_->runUntilIdle();
            source_->answer("day|2024-03-13", usageAnswer(UsageView::day, screen->anchor(), {1}));
            ASSERT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
        }
        const LocalDay before = screen->anchor();
        // Becoming active compares today with the last day seen. Still the 14th in New York,
        // although the UTC date is already the 15th, so no reload is counted.
        screen->sceneBecameActive();
        EXPECT_EQ(screen->reload(), 0) << "the same day: nothing";

        clock_->setDate(utcDate(2024, 3, 15, 4, 10));  // 00:10 on the 15th
        screen->sceneBecameActive();
        EXPECT_EQ(screen->reload(), 1);
        // An anchor that stood on the last day follows it to the 15th. One the user had moved to
        // the 13th stays there.
        EXPECT_EQ(screen->anchor(), steppedBack ? before : LocalDay(2024, 3, 15));
        queue_->runUntilIdle();
        EXPECT_EQ(screen->lastToday(), LocalDay(2024, 3, 15));
        // Stepped back, the reload is for the same key, so the old numbers still match it.
        // Otherwise the key is now the 15th, which has no answer yet.
        EXPECT_EQ(screen->currentData() != nullptr, steppedBack)
            << "a reload of the shown period keeps its numbers until the answer";
        screen->disappear();
    }
}

TEST_F(UsageScreenLoadTest, AReloadOfTheShownPeriodClearsTheSelectionWithItsAnswer) {
    auto screen = loaded(UsageView::week, {1, 2, 3, 4});
    screen->selectSlot(3);
    ASSERT_TRUE(settle([&] { return screen->local().has_value(); }));
    screen->retry();
    queue_->runUntilIdle();
    EXPECT_EQ(screen->selected(), 3) << "kept while the reload runs";
    // The new answer replaces the total of 10 with 1. The selection and its local list belonged to
    // the old numbers, so they go with them.
    source_->answer("week|2024-03-11", usageAnswer(UsageView::week, screen->anchor(), {1}));
    ASSERT_TRUE(settle([&] { return !screen->selected().has_value(); }));
    EXPECT_FALSE(screen->localIndex().has_value());
    EXPECT_FALSE(screen->local().has_value());
    EXPECT_EQ(screen->currentData()->totalChars, 1);
}

TEST_F(UsageScreenLoadTest, LeavingMidLoadStopsTheQuestionAndKeepsNothing) {
    auto screen = makeScreen();
    screen->appear();
    queue_->runUntilIdle();
    ASSERT_TRUE(source_->waitAsked(1));
    screen->disappear();
    ASSERT_TRUE(source_->waitStopped(1));
    queue_->runUntilIdle();
    // A stopped question counts neither as an answer nor as a failure, so the screen is left as if
    // it had not asked.
    EXPECT_EQ(screen->currentData(), nullptr);
    EXPECT_FALSE(screen->failed());

    // Shown again, it asks afresh.
    screen->appear();
    queue_->runUntilIdle();
    ASSERT_TRUE(source_->waitAsked(2));
    screen->disappear();
}

}  // namespace
}  // namespace dovra::testing
