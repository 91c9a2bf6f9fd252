/*
 * Drives the usage screen through clicks and accessibility calls, offscreen, and compares what its
 * widgets show with the model behind them. The source holds its answers, so a test decides when an
 * answer arrives and can look at the loading state before it. Questions are asked on a thread pool
 * while results come back over a hand-run queue, so a test waits with settleAsked() for a question
 * and with settle() for its effect. Painted sections are read as accessible lines rather than
 * labels. The last test builds such a section alone, without a model.
 */
#include "tests/app/usagestats/UsageScreenFixture.hpp"
#include "tests/support/desktop/GuiTest.hpp"

#include "home/HomeView.hpp"
#include "ui/LocalizedText.hpp"
#include "usagestats/UsageChartView.hpp"
#include "usagestats/UsageScreenView.hpp"
#include "usagestats/UsageSectionView.hpp"

#include <QAccessible>
#include <QButtonGroup>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <filesystem>

namespace dovra::testing {
namespace {

// The usage screen's widgets over its model, on held answers, offscreen.
class UsageScreenViewTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        UsageScreenModel::Options options;
        options.source = source_;
        // In March 2024 this zone is four hours behind UTC from the 10th on, so the entries below
        // fall at 11:00 and 10:00 on Thursday the 14th, the same date as in UTC.
        options.zone = [] { return TimeZone::named("America/New_York"); };
        options.locale = "en_US";
        options.openHistory = [this](const HistoryJump& jump) { jumps_.push_back(jump); };
        options.localEntries = [](Date from, Date to) {
            UsageLocalEntries::Result result;
            result.entries.emplace_back("h1", utcDate(2024, 3, 14, 15), "kept\n\nhere", "dictation",
                                        UsageLocalEntry::Origin::history);
            result.entries.emplace_back("r1", utcDate(2024, 3, 14, 14), "a memo", "",
                                        UsageLocalEntry::Origin::recording);
            // Both entries are always built and then filtered, so a period or selected day without
            // them yields an empty result rather than the same two rows.
            std::erase_if(result.entries, [&](const UsageLocalEntry& entry) {
                return !UsageLocalEntries::inRange(entry, from, to);
            });
            return result;
        };
        screen_ =
            UsageScreenModel::create(nullptr, ScreenContext{queue_, clock_, pool_, {}}, options);
        view_ = std::make_unique<UsageScreenView>(screen_);
        // The tests click at points taken from the chart's geometry, so the view needs a definite
        // size and must be shown before they start.
        view_->resize(460, 1100);
        view_->show();
    }

    // The order matters: the view goes first, then the queue runs until the model is no longer
    // busy, which needs screen_ still set. Only after the remaining posted work has run is the
    // model released, and the base fixture is torn down last.
    void TearDown() override {
        view_.reset();
        queue_->runUntil([&] { return !screen_->isBusy(); });
        queue_->runUntilIdle();
        screen_.reset();
        GuiTest::TearDown();
    }

    // Runs the model's queue and Qt's events until `condition` holds.
    bool settle(const std::function<bool()>& condition) {
        // The returned value is that of the wait. The two drains after it let the widgets catch up
        // with the model and do not test the condition again.
        const bool held = queue_->runUntil(condition);
        queue_->runUntilIdle();
        QCoreApplication::processEvents();
        return held;
    }

    // Runs the queue until the source was asked `count` questions. The pool asks them without
    // posting to the queue, so a wait on the queue alone would not wake for them.
    bool settleAsked(std::size_t count) {
        // The first drain lets work already posted reach the pool; the second handles what was
        // posted while waiting. `count` is a running total since the fixture started, not since
        // the last call: 1 for the opening period, 2 for the week, 3 for the week before, 4 for
        // the return.
        queue_->runUntilIdle();
        QCoreApplication::processEvents();
        const bool asked = source_->waitAsked(count);
        queue_->runUntilIdle();
        QCoreApplication::processEvents();
        return asked;
    }

    // Answers the week of Monday 11 March, slots running from Monday to Sunday. The parts agree
    // with each other: 120 + 40 + 830 = 990 characters, which is also 900 + 90 by feature and the
    // single platform's 990, and 3 + 1 = 4 uses. The 500 gives the screen something to compare
    // with; an answer made without it shows no comparison.
    void answerWeek() {
        Json answer =
            usageAnswer(UsageView::week, screen_->anchor(), {120, 0, 40, 830, 0, 0, 0}, 500);
        answer["byFeature"] =
            Json::array({Json{{"feature", "dictation"}, {"chars", 900}, {"uses", 3}},
                         Json{{"feature", "polish"}, {"chars", 90}, {"uses", 1}}});
        answer["byPlatform"] =
            Json::array({Json{{"platform", "mac"}, {"chars", 990}, {"uses", 4}}});
        answer["insights"] =
            Json{{"peakHour", 11}, {"peakWeekday", 3}, {"activeDays", 3}, {"streakDays", 2}};
        // The key is the period's name and the Monday that starts it, the same form periodKey()
        // returns. It is fixed, so this helper fits only while the anchor lies in that week.
        source_->answer("week|2024-03-11", answer);
    }

    // Saves a picture of the view under the working directory for a person to look at. No
    // expectation rests on it.
    void shoot(const std::string& name) {
        const std::filesystem::path folder = std::filesystem::current_path() / "usage-shots";
        std::filesystem::create_directories(folder);
        view_->grab().save(QString::fromStdString((folder / name).string()));
    }

    // A painted section's lines as a screen reader reads them: its headings or the rest.
    std::vector<std::string> linesOf(const char* section, bool headings = false) const {
        std::vector<std::string> names;
        // A section that does not exist gives a null interface, and so an empty list, just like a
        // section without matching lines.
        QAccessibleInterface* group =
            QAccessible::queryAccessibleInterface(view_->findChild<QWidget*>(section));
        if (group == nullptr) return names;
        for (int i = 0; i < group->childCount(); ++i) {
            QAccessibleInterface* line = group->child(i);
            // Keeps a line when being a heading is what was asked for: with `headings` false a
            // heading is skipped, with true everything else is.
            if ((line->role() == QAccessible::Heading) != headings) continue;
            if (line->state().invisible) continue;
            names.push_back(line->text(QAccessible::Name).toStdString());
        }
        return names;
    }

    // The totals' line that begins with `key`'s text, as a screen reader reads it.
    std::string figure(const char* key) const {
        // The trailing space belongs to the match: it stops a caption from matching a longer word
        // that begins the same way, and leaves the bare value after the cut. With no matching line
        // the result is empty.
        const std::string caption = QString(veltanText(key)).toStdString() + " ";
        for (const std::string& line : linesOf("usage.totals")) {
            if (line.starts_with(caption)) return line.substr(caption.size());
        }
        return {};
    }

    std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
    // 12:30 on Thursday 14 March in New York, so today is slot 3 of a week that starts on Monday.
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(utcDate(2024, 3, 14, 16, 30));
    std::shared_ptr<ThreadPool> pool_ = std::make_shared<ThreadPool>();
    std::shared_ptr<HeldUsageSource> source_ = std::make_shared<HeldUsageSource>();
    std::vector<HistoryJump> jumps_;
    std::shared_ptr<UsageScreenModel> screen_;
    std::unique_ptr<UsageScreenView> view_;
};

// One long session in which each step builds on the state the one before left: the week's answer,
// then a selected bar, then its local rows. A step moved or removed changes what the later ones
// start from.
TEST_F(UsageScreenViewTest, SegmentsBarsAndRowsDriveTheScreen) {
    ASSERT_TRUE(settleAsked(1));
    // The first question is asked but still unanswered, so the loading label must be there.
    EXPECT_NE(view_->findChild<QLabel*>("usage.loading"), nullptr);
    auto* next = view_->findChild<QToolButton*>("usage.next");
    auto* prev = view_->findChild<QToolButton*>("usage.prev");
    ASSERT_TRUE(next && prev);
    // The screen opens on the current period, so there is nothing later to go to.
    EXPECT_FALSE(next->isEnabled());
    EXPECT_TRUE(prev->isEnabled());
    EXPECT_EQ(next->accessibleName().toStdString(), "Next period");

    QTest::mouseClick(view_->findChild<QPushButton*>("usage.period.week"), Qt::LeftButton);
    EXPECT_EQ(screen_->period(), UsageView::week);
    ASSERT_TRUE(settleAsked(2));
    answerWeek();
    ASSERT_TRUE(settle([&] { return screen_->currentData() != nullptr; }));
    EXPECT_EQ(figure("usage.chars"), "990");
    EXPECT_EQ(linesOf("usage.by_feature", true),
              std::vector<std::string>{QString(veltanText("usage.by_feature")).toStdString()});
    EXPECT_EQ(linesOf("usage.insights").size(), 4u);
    shoot("usage-week-light.png");

    // Thursday's bar: the caption and the local rows.
    UsageChartView* chart = view_->chart();
    // Slot 3 is Thursday. The rectangle is in the chart's own coordinates, which is what
    // mouseClick expects for its position.
    QTest::mouseClick(chart, Qt::LeftButton, {}, chart->barRect(3).center().toPoint());
    EXPECT_EQ(screen_->selected(), 3);
    // local() is empty until the selected day's entries have been read, and the row looked up
    // below exists only after that.
    ASSERT_TRUE(settle([&] { return screen_->local().has_value(); }));
    EXPECT_EQ(linesOf("usage.caption"), std::vector<std::string>{screen_->selectionCaption()});
    EXPECT_EQ(linesOf("usage.period_title", true),
              std::vector<std::string>{screen_->periodTitle()});
    auto* row = view_->findChild<QPushButton*>("usage.local.row.h1");
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_EQ(jumps_.size(), 1u);
    // The jump carries the entry's own time and id, enough for the history to find it.
    EXPECT_EQ(jumps_[0], (HistoryJump{utcDate(2024, 3, 14, 15), "h1", std::nullopt}));
    // Outside the plot nothing happens.
    QTest::mouseClick(chart, Qt::LeftButton, {}, QPoint(2, 20));
    // A click beside the bars neither moves the selection nor clears it.
    EXPECT_EQ(screen_->selected(), 3);

    // To accessibility: one child per bar, and the increase action.
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(chart);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->childCount(), 7);
    EXPECT_EQ(access->child(3)->text(QAccessible::Name).toStdString(), screen_->slotLabel(3));
    EXPECT_EQ(access->child(3)->text(QAccessible::Value).toStdString(), "830");
    ASSERT_NE(access->actionInterface(), nullptr);
    // Moves the selection one bar on, from 3 to 4. That is Friday 15 March, the day after the
    // clock's today and with a value of 0, so neither an empty nor a coming day is skipped.
    access->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(screen_->selected(), 4);
    settle([&] { return screen_->local().has_value(); });
    shoot("usage-week-selected-light.png");

    // Only this view's palette changes, not the application's, so isDark() has to follow the
    // widget's own colours.
    QPalette dark = view_->palette();
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    view_->setPalette(dark);
    QCoreApplication::processEvents();
    EXPECT_TRUE(view_->isDark());
    shoot("usage-week-selected-dark.png");

    // Back a week, then forward again.
    QTest::mouseClick(prev, Qt::LeftButton);
    // No answer is given for the earlier week: the period and the buttons must change without
    // waiting for data.
    queue_->runUntilIdle();
    EXPECT_EQ(screen_->periodKey(), "week|2024-03-04");
    EXPECT_TRUE(next->isEnabled());
    QTest::mouseClick(next, Qt::LeftButton);
    // Going back and forward returns to the 14th itself, not to the Monday of its week.
    EXPECT_EQ(screen_->anchor(), LocalDay(2024, 3, 14));
    view_->hide();
}

// The sections keep their widgets from answer to answer: what each shows must be the answer
// on screen, never a row or a line left from the one before.
TEST_F(UsageScreenViewTest, AnotherAnswerReplacesEveryValueAndHidesWhatItLacks) {
    ASSERT_TRUE(settleAsked(1));
    QTest::mouseClick(view_->findChild<QPushButton*>("usage.period.week"), Qt::LeftButton);
    answerWeek();
    ASSERT_TRUE(settle([&] { return screen_->currentData() != nullptr; }));
    QWidget* root = view_.get();
    // isVisibleTo() asks whether the widget would show whenever the view does, so the result
    // depends on the screen hiding it and not on the window's state. A missing widget counts as
    // not shown.
    const auto shown = [&](const char* name) {
        auto* widget = view_->findChild<QWidget*>(name);
        return widget != nullptr && widget->isVisibleTo(root);
    };
    // The breakdown's rows as a screen reader reads them, the model's rows as it makes them.
    const auto rowsShown = [&](const char* section) {
        // A hidden section reads as empty, so one comparison with the model's rows checks both
        // that it is visible and that its text is right.
        return shown(section) ? linesOf(section) : std::vector<std::string>{};
    };
    // An insight's line as a screen reader reads it: its label, then its value.
    const auto insight = [&](std::size_t i, const std::string& value) {
        const auto& insights = screen_->insights(*screen_->currentData());
        return QString(veltanText(insights[i].labelKey)).toStdString() + ", " + value;
    };
    // True only if the model has a comparison and its exact text is among the totals' lines.
    const auto comparisonShown = [&] {
        const auto comparison = screen_->comparison();
        const std::vector<std::string> lines = linesOf("usage.totals");
        return comparison && std::find(lines.begin(), lines.end(), comparison->text) != lines.end();
    };
    // Builds the expected lines from the model's label and value, in the form "Dictation, 900", so
    // the test does not repeat the model's formatting.
    const auto rowsOf = [&](bool features) {
        std::vector<std::string> names;
        const UsageHistoryData& data = *screen_->currentData();
        for (const auto& row : screen_->breakdownRows(features ? data.byFeature : data.byPlatform,
                                                      features, view_->isDark())) {
            names.push_back(row.label + ", " + row.value);
        }
        return names;
    };
    EXPECT_EQ(rowsShown("usage.by_feature"), rowsOf(true));
    EXPECT_EQ(rowsShown("usage.by_device"), rowsOf(false));
    EXPECT_TRUE(comparisonShown());
    EXPECT_EQ(linesOf("usage.insights")[0],
              insight(0, screen_->insights(*screen_->currentData())[0].value));

    // Last week: one feature, no device, no previous period, no insights.
    QTest::mouseClick(view_->findChild<QToolButton*>("usage.prev"), Qt::LeftButton);
    ASSERT_TRUE(settleAsked(3));
    // While the third question is open, the earlier week's figures must be out of sight, although
    // the widgets that hold them are kept.
    EXPECT_TRUE(shown("usage.loading"));
    EXPECT_FALSE(shown("usage.totals"));
    EXPECT_FALSE(shown("usage.chart"));
    EXPECT_FALSE(shown("usage.by_feature"));
    // Only Monday and Tuesday get values, 0 and 80. Leaving out the comparison figure, the
    // platforms and the insights is what makes the expectations below differ from the first
    // answer.
    Json last = usageAnswer(UsageView::week, screen_->anchor(), {0, 80});
    last["byFeature"] = Json::array({Json{{"feature", "meeting"}, {"chars", 80}, {"uses", 1}}});
    source_->answer("week|2024-03-04", last);
    ASSERT_TRUE(settle([&] { return screen_->currentData() != nullptr; }));
    EXPECT_FALSE(shown("usage.loading"));
    EXPECT_EQ(figure("usage.chars"), "80");
    EXPECT_EQ(figure("usage.uses"), "1");
    EXPECT_FALSE(comparisonShown());
    EXPECT_EQ(rowsShown("usage.by_feature"), rowsOf(true));
    // The first answer had two features, so a second row here would be one left over from it.
    EXPECT_EQ(rowsShown("usage.by_feature").size(), 1u);
    EXPECT_FALSE(shown("usage.by_device"));
    // An insight the answer lacks keeps its line and shows a dash in place of the earlier value.
    EXPECT_EQ(linesOf("usage.insights")[0], insight(0, "—"));
    EXPECT_EQ(view_->chart()->drawnChart().slots[1].value, 80);

    // This week again: both rows, the device and the comparison come back with its values.
    QTest::mouseClick(view_->findChild<QToolButton*>("usage.next"), Qt::LeftButton);
    // A week that was already answered is asked for again, so it needs its answer a second time.
    ASSERT_TRUE(settleAsked(4));
    answerWeek();
    ASSERT_TRUE(settle([&] { return screen_->currentData() != nullptr; }));
    EXPECT_EQ(figure("usage.chars"), "990");
    EXPECT_TRUE(comparisonShown());
    EXPECT_EQ(rowsShown("usage.by_feature"), rowsOf(true));
    EXPECT_EQ(rowsShown("usage.by_device"), rowsOf(false));
    EXPECT_EQ(view_->chart()->drawnChart().slots[3].value, 830);
    view_->hide();
}

// A painted section on its own: it finds its height for a width as labels in a layout would,
// wrapping what may wrap, places its rows' dots on the leading side, and names each line to
// accessibility with the text it shows.
class UsageSectionViewTest : public GuiTest {};

// Uses one heading that may wrap and one row that may not, so each effect on height and width can
// be traced to a single line.
TEST_F(UsageSectionViewTest, HeightWrappingMirroringAndElementsFollowTheLines) {
    using Section = UsageSectionView;
    const QString heading = QStringLiteral("A heading long enough to wrap in a narrow section");
    Section::Text words = Section::Text::plain(heading, 1, true);
    words.wraps = true;
    const QColor dot(200, 0, 0);
    UsageSectionView section;
    // The name for accessibility is passed apart from the cells, so the row can be read as
    // "Dictation, 900" although it is painted as two texts.
    section.setLines(
        {Section::Line::stack(Section::Cell{{words}, 0, {}}, 0, heading, true),
         Section::Line::pair(dot, Section::Cell{{Section::Text::plain("Dictation")}, 0, {}},
                             Section::Cell{{Section::Text::secondary("900", 1, true)}, 0, {}}, 8,
                             "Dictation, 900")});
    const int wide = section.heightForWidth(600);
    const int narrow = section.heightForWidth(120);
    EXPECT_GT(narrow, wide) << "the heading wraps";
    // Equal heights at 600 and 700 show that the heading already fits on one line at 600.
    EXPECT_EQ(section.heightForWidth(700), wide) << "nothing wraps at any wider width";
    EXPECT_GE(section.minimumSizeHint().width(),
              QFontMetrics(section.font()).horizontalAdvance(QStringLiteral("Dictation")))
        << "the row's label does not wrap";

    // Gives the section the height it asked for at this width, so that the lines' rectangles and
    // the painted pixels below match the measured layout.
    section.resize(600, wide);
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(&section);
    ASSERT_NE(access, nullptr);
    ASSERT_EQ(access->childCount(), 2);
    EXPECT_EQ(access->child(0)->role(), QAccessible::Heading);
    EXPECT_EQ(access->child(0)->text(QAccessible::Name), heading);
    EXPECT_EQ(access->child(1)->role(), QAccessible::StaticText);
    EXPECT_EQ(access->child(1)->text(QAccessible::Name), QStringLiteral("Dictation, 900"));

    // The dot stands at the leading edge of its row, on the right from right to left.
    const QRect row = access->child(1)->rect().translated(-section.mapToGlobal(QPoint(0, 0)));
    const auto dotAt = [&](int x) {
        // Paints afresh on each call, since the layout direction changes between calls. The white
        // ground makes any pixel the dot does not cover differ from its red.
        QImage image(section.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        section.render(&image);
        return image.pixelColor(x, row.center().y());
    };
    // Half the dot's width lands in its middle when it starts at the very edge, clear of the
    // softened rim.
    const int edge = Section::kDot / 2;
    EXPECT_EQ(dotAt(edge), dot);
    EXPECT_NE(dotAt(section.width() - edge), dot);
    section.setLayoutDirection(Qt::RightToLeft);
    EXPECT_NE(dotAt(edge), dot);
    // Pixel x mirrors to width - 1 - x: with a width of 600, x = 4 becomes 595. The row's height
    // in the section is the same in both directions, so `row` still holds.
    EXPECT_EQ(dotAt(section.width() - 1 - edge), dot);
}

}  // namespace
}  // namespace dovra::testing
