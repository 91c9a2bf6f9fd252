/*
 * Checks what the screen derives from a period's numbers and its anchor: bar heights and roles,
 * axis labels, captions, comparisons, averages, breakdowns, insights and the time range behind a
 * slot. Tests that need numbers load one answer through the held source first; those that depend
 * on the anchor or the clock alone use a screen that was not shown. Selecting a slot starts a
 * separate read of local entries, and a gate holds those reads so that they can finish out of
 * order. Expected instants are in UTC while the screen works in New York time, so they differ by
 * four or five hours.
 */
#include "tests/app/usagestats/UsageScreenFixture.hpp"

#include "foundation/Localization.hpp"
#include "usage/UsageLabels.hpp"
#include "usagestats/UsageSummary.hpp"

#include <atomic>
#include <future>

namespace dovra::testing {
namespace {

using Role = UsageScreenModel::BarRole;
using UsageScreenTablesTest = UsageScreenFixture;

// The tallest hour, 730, rounds up to a top of 1000. An empty bar gets 1.2% of that (12), and a
// tiny non-empty one is raised to 2.4%: 5 characters draw as 24, so they stay visible and differ
// from none.
TEST_F(UsageScreenTablesTest, TheScaleRoundsUpAndStubsScaleWithIt) {
    std::vector<std::int64_t> chars(24, 0);
    chars[5] = 730;
    chars[6] = 5;
    auto screen = loaded(UsageView::day, chars);
    const UsageScreenModel::Chart chart = screen->chart();
    EXPECT_EQ(chart.slots.size(), 24u);
    EXPECT_EQ(chart.top, 1000);
    EXPECT_DOUBLE_EQ(chart.yMax, 1000);
    EXPECT_DOUBLE_EQ(chart.heights[0], 12) << "an empty hour";
    EXPECT_DOUBLE_EQ(chart.heights[6], 24) << "5 characters";
    EXPECT_DOUBLE_EQ(chart.heights[5], 730);
    EXPECT_EQ(screen->integer(chart.top), "1,000");
    EXPECT_EQ(chart.current, 12) << "12:30 in New York";
    // The current hour takes the accent even when it is empty, so that role is decided before the
    // empty one.
    EXPECT_EQ(chart.roles[12], Role::accent);
    EXPECT_EQ(chart.roles[5], Role::muted);
    EXPECT_EQ(chart.roles[0], Role::empty);
    EXPECT_EQ(chart.axisIds, (std::vector<std::int64_t>{0, 6, 12, 18}));
}

TEST_F(UsageScreenTablesTest, AnEmptyPeriodDrawsStubsOnly) {
    for (bool withUses : {false, true}) {
        auto screen = makeScreen();
        screen->appear();
        queue_->runUntilIdle();
        Json answer = usageAnswer(UsageView::day, screen->anchor(), {});
        // Uses without characters draw the same chart, yet the period is no longer empty: isEmpty
        // looks at uses as well.
        if (withUses) answer["total"]["uses"] = 3;
        source_->answer("day|2024-03-14", answer);
        ASSERT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
        const UsageScreenModel::Chart chart = screen->chart();
        EXPECT_EQ(chart.top, 0);
        // With nothing to scale by, yMax falls back to 1 instead of 0, and the stubs keep their
        // share of it: 0.012 of 1.
        EXPECT_DOUBLE_EQ(chart.yMax, 1);
        for (std::size_t i = 0; i < chart.heights.size(); ++i) {
            EXPECT_DOUBLE_EQ(chart.heights[i], 0.012);
            EXPECT_EQ(chart.roles[i], i == 12 ? Role::accent : Role::empty) << i;
        }
        EXPECT_EQ(screen->currentData()->isEmpty(), !withUses);
        screen->disappear();
    }
}

TEST_F(UsageScreenTablesTest, PastPeriodsHaveNoCurrentBucket) {
    auto screen = makeScreen();
    screen->setPeriod(UsageView::week);
    screen->step(-2);
    EXPECT_EQ(screen->currentBucket(), std::nullopt);
    // Changing the view puts the anchor back on today, so there is a current hour again: 16:30 UTC
    // is 12:30 in New York.
    screen->setPeriod(UsageView::day);
    EXPECT_EQ(screen->currentBucket(), 12);
}

TEST_F(UsageScreenTablesTest, LabelsFollowThePeriod) {
    // February of a leap year, so the month has 29 buckets and the last of them still gets an axis
    // label.
    clock_->setDate(utcDate(2024, 2, 20, 17));
    auto screen = makeScreen();
    screen->setPeriod(UsageView::month);
    EXPECT_EQ(screen->bucketCount(), 29);
    std::vector<std::string> labels;
    for (std::int64_t i = 0; i < 29; ++i) {
        // Buckets without an axis label return no value. In a month, every seventh one from the
        // first has a label.
        if (auto label = screen->axisLabel(i)) labels.push_back(*label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"1", "8", "15", "22", "29"}));
    // Buckets count from 0 and days from 1, so bucket 28 is the 29th.
    EXPECT_EQ(screen->slotLabel(28), usageDateLabel("MMMdEEE", LocalDay(2024, 2, 29), "en_US"));
    EXPECT_EQ(screen->periodTitle(), "February 2024");

    screen->setPeriod(UsageView::year);
    labels.clear();
    for (std::int64_t i = 0; i < 12; ++i) labels.push_back(screen->axisLabel(i).value_or("-"));
    EXPECT_EQ(labels.front(), "1");
    EXPECT_EQ(labels.back(), "12");
    EXPECT_EQ(screen->slotLabel(2), "March 2024");

    screen->setPeriod(UsageView::week);
    EXPECT_EQ(screen->axisLabel(0), "Mon");
    EXPECT_EQ(screen->axisLabel(6), "Sun");

    screen->setPeriod(UsageView::day);
    EXPECT_EQ(screen->slotLabel(13), usageHourRangeLabel(13, "en_US"));
    EXPECT_EQ(screen->axisLabel(5), std::nullopt);
    EXPECT_EQ(screen->axisLabel(18), "18");
}

TEST_F(UsageScreenTablesTest, TheComparisonReadsTheChangeAndItsDirection) {
    struct Case {
        std::int64_t current;
        std::int64_t previous;
        std::optional<std::string> amount;
        bool accent;
    };
    // The change is measured against the previous period and rounded: 1 after 3 is a fall of
    // 66.7%, shown as 67%. The accent marks a rise alone. With a previous total of 0 there is no
    // ratio, so no comparison is given at all.
    for (const Case& c : std::vector<Case>{
             {150, 100, "↑50%", true},
             {100, 100, "±0%", false},
             {1, 3, "↓67%", false},
             {5, 0, std::nullopt, false},
         }) {
        auto screen = makeScreen();
        screen->appear();
        queue_->runUntilIdle();
        source_->answer("day|2024-03-14",
                        usageAnswer(UsageView::day, screen->anchor(), {c.current}, c.previous));
        ASSERT_TRUE(settle([&] { return screen->currentData() != nullptr; }));
        const auto comparison = screen->comparison();
        ASSERT_EQ(comparison.has_value(), c.amount.has_value()) << c.current;
        if (comparison) {
            EXPECT_EQ(comparison->text,
                      l10n::textFormat("usage.vs_previous", l10n::kAppTable, {*c.amount}));
            EXPECT_EQ(comparison->accent, c.accent);
        }
        screen->disappear();
    }
}

TEST_F(UsageScreenTablesTest, TheDailyAverageIsForLongerPeriods) {
    // Thursday: four days of the week have begun.
    EXPECT_EQ(loaded(UsageView::day, {100})->dailyAverage(), std::nullopt);
    // The divisor is the number of days begun, not the length of the period: 4 of the week's 7
    // here, and 14 of March's 31 below. 102 / 4 is 25.5, which rounds up.
    EXPECT_EQ(loaded(UsageView::week, {100, 2})->dailyAverage(), 26) << "102 / 4, rounded";
    EXPECT_EQ(loaded(UsageView::month, {140})->dailyAverage(), 10) << "140 / 14";
}

TEST_F(UsageScreenTablesTest, YearTapsOpenPastMonthsOnly) {
    clock_->setDate(utcDate(2024, 7, 10, 16));
    auto screen = loaded(UsageView::year, {1});
    // In the year view a tap opens the month instead of selecting its bar. A month that has not
    // begun is refused, and the year stays on show.
    screen->tapSlot(10);  // November: still to come
    EXPECT_EQ(screen->period(), UsageView::year);
    screen->tapSlot(2);  // March
    EXPECT_EQ(screen->period(), UsageView::month);
    EXPECT_EQ(screen->periodKey(), "month|2024-03-01");
    EXPECT_FALSE(screen->selected().has_value());
    screen->disappear();

    // January 2023 ended before the window opened (2023-06-06).
    auto past = loaded(UsageView::year, {1});
    past->step(-1);
    queue_->runUntilIdle();
    source_->answer("year|2023-01-01", usageAnswer(UsageView::year, past->anchor(), {1}));
    ASSERT_TRUE(settle([&] { return past->currentData() != nullptr; }));
    // The window opens 400 days before this clock's today. January lies wholly outside it, so the
    // tap changes nothing.
    past->tapSlot(0);
    EXPECT_EQ(past->periodKey(), "year|2023-01-01");
    // A year's slots run from 0 to 11, so 12 is the first index out of range.
    past->tapSlot(12);
    EXPECT_EQ(past->period(), UsageView::year) << "beyond the last bar";
    past->tapSlot(6);  // July 2023
    EXPECT_EQ(past->periodKey(), "month|2023-07-01");
    past->disappear();
}

TEST_F(UsageScreenTablesTest, AdjustingStartsAtTheCurrentBarAndStopsAtTheEnds) {
    auto screen = loaded(UsageView::week, {1});
    // With nothing selected, the first adjustment picks the current bar without moving on from it.
    // Later ones move by one.
    screen->adjustSelection(true);
    EXPECT_EQ(screen->selected(), 3) << "Thursday, the current bar";
    screen->adjustSelection(true);
    EXPECT_EQ(screen->selected(), 4);
    // From 4, three more steps reach 5 and 6 and then stay at 6: the selection stops at the last
    // bar and does not wrap.
    screen->adjustSelection(true);
    screen->adjustSelection(true);
    screen->adjustSelection(true);
    EXPECT_EQ(screen->selected(), 6);

    auto past = makeScreen();
    past->setPeriod(UsageView::week);
    past->step(-1);
    // The first bar is picked although the direction is backwards, since there is no selection yet
    // to move from.
    past->adjustSelection(false);
    EXPECT_EQ(past->selected(), 0) << "no current bar: the first";
    past->adjustSelection(false);
    EXPECT_EQ(past->selected(), 0);
    queue_->runUntilIdle();
}

TEST_F(UsageScreenTablesTest, TheCaptionNamesTheSelectedBar) {
    auto screen = loaded(UsageView::week, {0, 0, 0, 1234});
    // Without a selection the caption is a single space, not an empty string.
    EXPECT_EQ(screen->selectionCaption(), " ");
    screen->tapSlot(3);
    EXPECT_EQ(screen->selectionCaption(),
              usageDateLabel("MMMdEEE", LocalDay(2024, 3, 14), "en_US") +
                  "  ·  Characters 1,234  ·  Uses 1");
    // Slot 3 is also today's bar, so this shows that being selected outranks being current.
    EXPECT_EQ(screen->chart().roles[3], Role::strong);
    EXPECT_EQ(screen->localIndex(), 3);
    queue_->runUntilIdle();
}

TEST_F(UsageScreenTablesTest, BreakdownsShareTheStripByCharacters) {
    auto screen = makeScreen();
    // Shares are taken of the characters, not the uses: 3 of 4 is 75%. With the first flag set,
    // the key "mac" has no name of its own here and gets the label for other.
    const auto rows = screen->breakdownRows({{"dictation", 3, 1}, {"mac", 1, 1}}, true, false);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value, "3  ·  75%");
    EXPECT_EQ(rows[1].value, "1  ·  25%");
    EXPECT_EQ(rows[1].label, l10n::text("usage.other", l10n::kAppTable));
    // The strip's width is split by the same shares: 200 × 3/4 is 150.
    EXPECT_EQ(UsageScreenModel::stripWidths({{"a", 3, 0}, {"b", 1, 0}}, 200),
              (std::vector<double>{150, 50}));

    // When no row has characters, the percentage is left out and the width is 0, so nothing is
    // divided by a zero total. Uses do not stand in for characters.
    const auto zero = screen->breakdownRows({{"dictation", 0, 2}, {"polish", 0, 1}}, true, false);
    EXPECT_EQ(zero[0].value, "0");
    EXPECT_EQ(UsageScreenModel::stripWidths({{"a", 0, 2}}, 200), std::vector<double>{0});

    const auto small = screen->breakdownRows({{"a", 1, 0}, {"b", 999, 0}}, false, false);
    // Shares round to whole percents: 0.1% reads 0% and 99.9% reads 100%, so a row with characters
    // can still show 0%.
    EXPECT_EQ(small[0].value, "1  ·  0%");
    EXPECT_EQ(small[1].value, "999  ·  100%");

    std::vector<UsageCount> seven;
    for (int i = 0; i < 7; ++i) seven.emplace_back("k" + std::to_string(i), 1, 0);
    for (bool dark : {false, true}) {
        const auto colored = screen->breakdownRows(seven, true, dark);
        const auto palette = UsageScreenModel::usageBreakdownPalette(dark);
        // The palette has fewer colours than there are rows, so it starts again: row 5 takes
        // colour 0 and row 6 colour 1, in light and dark alike.
        EXPECT_EQ(colored[5].color, palette[0]);
        EXPECT_EQ(colored[6].color, palette[1]);
        EXPECT_EQ(colored[3].color.secondaryOpacity, 0.55);
    }
    EXPECT_EQ(UsageScreenModel::usageBreakdownPalette(false)[0],
              (UsageScreenModel::PaletteColor{37, 99, 235, 0}));
    EXPECT_EQ(UsageScreenModel::usageBreakdownPalette(true)[1],
              (UsageScreenModel::PaletteColor{191, 219, 254, 0}));
}

TEST_F(UsageScreenTablesTest, InsightsReadTheirValuesOrADash) {
    auto screen = makeScreen();
    struct Case {
        std::optional<int> hour;
        std::optional<int> weekday;
        std::int64_t streak;
        std::vector<std::string> values;
    };
    // Weekdays count from Monday as 0 to Sunday as 6. Hour 0 is a real peak hour and differs from
    // having none, which shows a dash. A streak of 0 is a count and shows as "0".
    for (const Case& c : std::vector<Case>{
             {23, 0, 5, {usageHourRangeLabel(23, "en_US"), "Monday", "5", "1,200"}},
             {0, 6, 0, {usageHourRangeLabel(0, "en_US"), "Sunday", "0", "1,200"}},
             {std::nullopt, std::nullopt, 0, {"—", "—", "0", "1,200"}},
         }) {
        // The insights are read from the data passed in, so this screen needs no loaded answer.
        UsageHistoryData data;
        data.peakHour = c.hour;
        data.peakWeekday = c.weekday;
        data.streakDays = c.streak;
        data.activeDays = 1200;
        std::vector<std::string> values;
        for (const auto& insight : screen->insights(data)) values.push_back(insight.value);
        EXPECT_EQ(values, c.values);
    }
    // The order is fixed: peak hour, peak weekday, streak, active days. Data with nothing filled
    // in has 0 active days.
    EXPECT_EQ(screen->insights(UsageHistoryData{})[3].value, "0");
    EXPECT_EQ(screen->insights(UsageHistoryData{})[0].labelKey, "usage.peak_hour");
}

// Local entries read through a gate the test opens per slot.
class LocalGate {
public:
    // Runs on a pool thread and blocks it until open() has given a result for this start. The wait
    // takes no stop token, so a read whose slot is not opened does not return.
    UsageLocalEntries::Result read(Date from, Date to) {
        std::unique_lock lock(mutex_);
        // Recorded before the wait, so waitAsked() also counts reads that are still blocked.
        asked_.push_back({from, to});
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_.count(from.secondsSince2001) > 0; });
        // The result stays in the map, so a later read of the same slot returns at once without
        // another open().
        return open_[from.secondsSince2001];
    }
    void open(Date from, UsageLocalEntries::Result result) {
        std::lock_guard lock(mutex_);
        open_[from.secondsSince2001] = std::move(result);
        // Reads for different slots wait on the same condition, so all are woken and each checks
        // for its own start.
        changed_.notify_all();
    }
    bool waitAsked(std::size_t n) {
        // Gives up after 30 seconds and returns false, so a read that does not start fails the
        // test instead of hanging it.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return asked_.size() >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SlotRange> asked_;
    // Keyed by the slot's start in seconds and matched exactly. That works because the tests open
    // a gate with a start from the same slot calculation the screen uses.
    std::map<double, UsageLocalEntries::Result> open_;
};

// Builds entries with ids from the prefix and a running number, so a list shows which slot it came
// from: "five" gives "five0".
UsageLocalEntries::Result entries(std::size_t count, const std::string& id) {
    UsageLocalEntries::Result result;
    for (std::size_t i = 0; i < count; ++i) {
        result.entries.emplace_back(id + std::to_string(i), Date{7e8}, "text", "dictation",
                                    UsageLocalEntry::Origin::history);
    }
    return result;
}

TEST_F(UsageScreenTablesTest, TheLastSelectionWinsItsLocalList) {
    auto gate = std::make_shared<LocalGate>();
    UsageScreenModel::Options options;
    // The callback shares ownership of the gate, so a read still running on the pool keeps it
    // alive.
    options.localEntries = [gate](Date from, Date to) { return gate->read(from, to); };
    auto screen = loaded(UsageView::week, {1}, options);

    screen->selectSlot(2);
    // Selected before the first read has returned, so both reads are in flight and the order of
    // their results is up to the gate.
    screen->selectSlot(5);
    queue_->runUntilIdle();
    ASSERT_TRUE(gate->waitAsked(2));
    // The newer selection is answered first. Slot 2's result then arrives last and must not
    // replace it.
    gate->open(screen->slotRange(5).start, entries(1, "five"));
    ASSERT_TRUE(settle([&] { return screen->local().has_value(); }));
    gate->open(screen->slotRange(2).start, entries(1, "two"));
    queue_->runUntilIdle();
    // Let slot 2's late answer come back and be dropped.
    screen->selectSlot(5);
    queue_->runUntilIdle();
    ASSERT_TRUE(gate->waitAsked(3));
    ASSERT_TRUE(settle([&] { return screen->local().has_value(); }));
    EXPECT_EQ(screen->local()->entries.front().id, "five0");
    // The turn rises by one with each selection, including a repeated slot: 2, 5, 5.
    EXPECT_EQ(screen->localTurn(), 3);

    // A new period while a slot loads: the result is dropped.
    const SlotRange range = UsagePeriods::slotRange(UsageView::week, screen->anchor(), 1,
                                                    TimeZone::named("America/New_York"));
    screen->selectSlot(1);
    screen->setPeriod(UsageView::month);
    queue_->runUntilIdle();
    // Opening the gate also frees a read that may already be waiting, so it does not hold a pool
    // thread at teardown.
    gate->open(range.start, entries(80, "one"));
    queue_->runUntilIdle();
    EXPECT_FALSE(screen->local().has_value());
    EXPECT_FALSE(screen->localIndex().has_value());
    screen->disappear();
}

TEST_F(UsageScreenTablesTest, LocalTitlesAndRowsNameTheSlot) {
    auto screen = loaded(UsageView::day, {1});
    EXPECT_EQ(screen->localTitle(13),
              l10n::textFormat("usage.local_title", l10n::kAppTable,
                               {usageDateLabel("MMMd", LocalDay(2024, 3, 14), "en_US") + " " +
                                usageHourRangeLabel(13, "en_US")}));
    EXPECT_EQ(screen->slotRange(9).end, utcDate(2024, 3, 14, 14)) << "10:00 EDT";

    // Blank lines and outer spaces are trimmed and the first two lines kept, so "three" is
    // dropped. 17:05 UTC reads 1:05 PM in New York, with a narrow no-break space before PM.
    UsageLocalEntry entry("r1", utcDate(2024, 3, 14, 17, 5), "\n\n  one\ntwo\nthree  \n", "",
                          UsageLocalEntry::Origin::recording);
    const UsageScreenModel::LocalRowTexts row = screen->localRow(entry);
    EXPECT_EQ(row.time, "1:05\u202fPM") << "no feature label for an empty kind";
    EXPECT_EQ(row.text, "one\ntwo");
    entry.kind = "dictation";
    entry.chars = 1500;
    EXPECT_EQ(screen->localRow(entry).time, "1:05\u202fPM  ·  Dictation");
    EXPECT_EQ(screen->localRow(entry).chars, "Characters 1,500");

    screen->setPeriod(UsageView::week);
    // A week's slot is a whole day, so its title names the date alone; a day's slot adds the hour
    // range.
    EXPECT_EQ(screen->localTitle(3),
              l10n::textFormat("usage.local_title", l10n::kAppTable,
                               {usageDateLabel("MMMdEEE", LocalDay(2024, 3, 14), "en_US")}));
    EXPECT_EQ(screen->slotRange(3), (SlotRange{utcDate(2024, 3, 14, 4), utcDate(2024, 3, 15, 4)}));
    screen->disappear();
}

TEST_F(UsageScreenTablesTest, JumpsCarryTheEntryOrTheSlotsEnd) {
    std::vector<HistoryJump> jumps;
    UsageScreenModel::Options options;
    options.openHistory = [&](const HistoryJump& jump) { jumps.push_back(jump); };
    auto screen = makeScreen(options);
    const Date at = utcDate(2024, 3, 14, 15);
    screen->openEntry(
        UsageLocalEntry("h1", at, "a", "dictation", UsageLocalEntry::Origin::history));
    screen->openEntry(UsageLocalEntry("r1", at, "b", "", UsageLocalEntry::Origin::recording));
    // The jump for more goes to the slot's end: hour 9 ends at 10:00 EDT, which is 14:00 UTC.
    screen->openMore(screen->slotRange(9));
    ASSERT_EQ(jumps.size(), 3u);
    // A jump has separate places for a history id and a recording id. The entry's origin decides
    // which is filled, and the other stays empty.
    EXPECT_EQ(jumps[0], (HistoryJump{at, "h1", std::nullopt}));
    EXPECT_EQ(jumps[1], (HistoryJump{at, std::nullopt, "r1"}));
    EXPECT_EQ(jumps[2], HistoryJump::toMoment(utcDate(2024, 3, 14, 14)));
    EXPECT_TRUE(screen->hasOpenHistory());

    auto without = makeScreen();
    EXPECT_FALSE(without->hasOpenHistory());
    without->openMore(without->slotRange(9));  // nothing to call, nothing happens
}

TEST_F(UsageScreenTablesTest, HourSlotsAreClockHoursOnChangeDays) {
    struct Case {
        Date now;
        std::int64_t hour;
        SlotRange range;
    };
    // On March 10 the clock skips from 2:00 to 3:00, so slot 2 is an empty range at 07:00 UTC and
    // later slots are four hours behind UTC instead of five. On November 3 the hour from 1:00
    // happens twice, so slot 1 covers two hours, 05:00 to 07:00 UTC. Slots are clock hours, not
    // equal steps from midnight.
    for (const Case& c : std::vector<Case>{
             {utcDate(2024, 3, 10, 16), 1, {utcDate(2024, 3, 10, 6), utcDate(2024, 3, 10, 7)}},
             {utcDate(2024, 3, 10, 16), 2, {utcDate(2024, 3, 10, 7), utcDate(2024, 3, 10, 7)}},
             {utcDate(2024, 3, 10, 16), 13, {utcDate(2024, 3, 10, 17), utcDate(2024, 3, 10, 18)}},
             {utcDate(2024, 3, 10, 16), 23, {utcDate(2024, 3, 11, 3), utcDate(2024, 3, 11, 4)}},
             {utcDate(2024, 11, 3, 16), 1, {utcDate(2024, 11, 3, 5), utcDate(2024, 11, 3, 7)}},
         }) {
        clock_->setDate(c.now);
        auto screen = makeScreen();
        EXPECT_EQ(screen->slotRange(c.hour), c.range) << c.hour;
    }
}

}  // namespace
}  // namespace dovra::testing

namespace dovra::testing {
namespace {

TEST(UsageSummaryTest, DurationsAreShortHoursAndMinutes) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Seconds are dropped, not rounded: 59 reads as 0 minutes. Negative values count as zero.
    // Minutes are left out after whole hours, and hours are not turned into days: 1,000 hours
    // stays in hours, with a grouping comma.
    for (const Case& c : std::vector<Case>{{0, "0 min"},
                                           {-5, "0 min"},
                                           {59, "0 min"},
                                           {45 * 60, "45 min"},
                                           {2 * 3600 + 5 * 60, "2 hr, 5 min"},
                                           {3 * 3600, "3 hr"},
                                           {1'000 * 3600, "1,000 hr"}}) {
        EXPECT_EQ(usageDurationText(c.seconds, "en_US"), c.text) << c.seconds;
    }
}

}  // namespace
}  // namespace dovra::testing
