/*
 * Draws the usage screen as a scroll area around a UsageScreenModel. The constructor builds the
 * fixed frame and subscribes to the model. A change notice, a show event or a palette change then
 * runs refresh(), which reads the state afresh. Buttons here only call the model, so what they
 * alter comes back through a notice. Totals, breakdowns and insights are painted sections whose
 * lines are replaced, while the loading row, the failed row and the local entries are widgets made
 * on demand. refresh() fills in texts before it changes visibility.
 */
#include "usagestats/UsageScreenView.hpp"

#include "ui/ScreenPalette.hpp"

#include "ui/ClampedText.hpp"
#include "ui/SegmentedPicker.hpp"

#include "help/InfoButton.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"
#include "usage/UsageLabels.hpp"
#include "usagestats/UsageChartView.hpp"
#include "usagestats/UsageSectionView.hpp"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStaticText>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace dovra {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* secondaryLabel(const QString& text, double scale, QWidget* parent) {
    return textstyle::secondary(text, scale, parent);
}

// Returns the box and hands its layout back through `content`, which must not be null because it
// is written in every case. An empty header leaves the title out, so the caller's first widget
// stands at the top.
QWidget* makeSection(const QString& header, QWidget* parent, QVBoxLayout** content) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(8);
    if (!header.isEmpty()) {
        QLabel* title = textstyle::wrapping(header, textstyle::kHeadlineScale, true, box);
        layout->addWidget(title);
    }
    *content = layout;
    return box;
}

// The sections' margin above and the space between their lines.
constexpr int kSectionGap = 8;

UsageSectionView::Text secondaryText(const QString& text, double scale) {
    return UsageSectionView::Text::secondary(text, scale, true);
}

// A number in a larger weight, the way the totals show it.
UsageSectionView::Text numberText(const QString& text, double scale) {
    return UsageSectionView::Text::plain(text, scale, true);
}

// Only the wrap flag differs from a plain text. The result is returned by value so that a caller
// can still alter it, as refresh() does with the caption's tone.
UsageSectionView::Text wrapping(const QString& text, double scale, bool bold) {
    UsageSectionView::Text made = UsageSectionView::Text::plain(text, scale, bold);
    made.wraps = true;
    return made;
}

// One text as the only line of a painted view, named with it.
void showLine(UsageSectionView* view, UsageSectionView::Text text, bool heading, bool centered) {
    // Copied before the text is moved into the cell below. Reading text.text in that same call
    // could find it already emptied, since C++ doesn't fix the order in which arguments are
    // evaluated.
    const QString name = text.text;
    UsageSectionView::Line line = UsageSectionView::Line::stack(
        UsageSectionView::Cell{{std::move(text)}, 0, {}}, 0, name, heading);
    line.centered = centered;
    view->setLines({std::move(line)});
}

// The space a vertical layout of the style leaves between its rows.
int verticalSpacing(const QWidget* widget) {
    // A style may answer -1 here to say that it has no single spacing value. The lower bound turns
    // that into 0, so that no negative gap reaches the columns of the totals.
    return std::max(
        0, widget->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, widget));
}

// The section starts hidden and therefore takes no room in its layout. It appears when refresh()
// finds something for it to show.
UsageSectionView* paintedSection(const char* name, QWidget* parent) {
    auto* section = new UsageSectionView(parent);
    section->setObjectName(QString::fromUtf8(name));
    section->hide();
    return section;
}

}  // namespace

// The parts that come and go with the data. Qt parents own the widgets and these are plain
// pointers. The painted sections exist from the constructor on; `loading` and `failed` stay null
// until first needed and are then kept; `local` is thrown away and built anew whenever
// `localShown` changes.
struct UsageScreenView::Sections {
    // Above the chart: one of the loading row, the failed row and the totals.
    QWidget* loading = nullptr;
    QWidget* failed = nullptr;
    UsageSectionView* totals = nullptr;

    // Below it: the selected bar's entries, the breakdowns and the insights.
    QWidget* local = nullptr;
    // What the local section shows: the bar, its read and whether the read has answered.
    struct LocalShown {
        std::optional<std::int64_t> index;
        std::int64_t turn = -1;
        bool answered = false;
        // Part of the comparison, so the same bar index under another data key counts as something
        // new to show.
        std::string key;
        bool operator==(const LocalShown&) const = default;
    };
    // Empty until showLocal() first runs, so that first call never matches and always goes on to
    // record what it shows.
    std::optional<LocalShown> localShown;
    UsageSectionView* features = nullptr;
    UsageSectionView* devices = nullptr;
    UsageSectionView* insights = nullptr;
};

// Builds the widgets without reading the period's data; refresh() supplies that later. `screen`
// must not be null, as the chart and the subscription use it right here.
UsageScreenView::UsageScreenView(std::shared_ptr<UsageScreenModel> screen, QWidget* parent)
    : QScrollArea(parent), screen_(std::move(screen)), sections_(std::make_unique<Sections>()) {
    setObjectName(QStringLiteral("usage.screen"));
    setWindowTitle(veltanText("usage.title"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);

    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    auto* heading = new UsageSectionView(page);
    heading->setObjectName(QStringLiteral("usage.title"));
    showLine(heading, wrapping(veltanText("usage.title"), textstyle::kTitle3Scale * 1.3, true),
             true, false);
    header->addWidget(heading, 1);
    auto* info = new InfoButton(InfoTopic::usage, nullptr, page);
    header->addWidget(info, 0, Qt::AlignTop | Qt::AlignRight);
    layout->addLayout(header);

    periods_ = new SegmentedPicker(page);
    // The segments follow the order of allUsageViews, and a segment's index is the only link back
    // to its view: choosing index 1 sets allUsageViews[1]. refresh() relies on the same order in
    // the other direction.
    for (UsageView view : allUsageViews) {
        periods_->addSegment(QString("usage.period.") + toString(view), qs(usagePeriodLabel(view)),
                             true);
    }
    periods_->onChosen(
        [this](int index) { screen_->setPeriod(allUsageViews[static_cast<std::size_t>(index)]); });
    layout->addWidget(periods_);

    auto* navigator = new QHBoxLayout;
    prev_ =
        ScreenSymbol::iconButton("usage.prev", veltanText("usage.prev"), "chevron.backward", page);
    prev_->setFixedSize(36, 32);
    connect(prev_, &QToolButton::clicked, this, [this] { screen_->step(-1); });
    next_ =
        ScreenSymbol::iconButton("usage.next", veltanText("usage.next"), "chevron.forward", page);
    next_->setFixedSize(36, 32);
    connect(next_, &QToolButton::clicked, this, [this] { screen_->step(1); });
    // The title takes the width between the buttons and centres itself in it: a new title
    // of another width moves nothing else.
    title_ = new UsageSectionView(page);
    title_->setObjectName(QStringLiteral("usage.period_title"));
    navigator->addWidget(prev_);
    navigator->addWidget(title_, 1);
    navigator->addWidget(next_);
    layout->addLayout(navigator);

    top_ = new QWidget(page);
    topLayout_ = new QVBoxLayout(top_);
    topLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(top_);

    // Caption and chart share one box, so a single setVisible() in refresh() takes both away when
    // there is no data.
    chartBox_ = new QWidget(page);
    auto* chartLayout = new QVBoxLayout(chartBox_);
    chartLayout->setContentsMargins(0, 0, 0, 0);
    chartLayout->setSpacing(8);
    caption_ = new UsageSectionView(chartBox_);
    caption_->setObjectName(QStringLiteral("usage.caption"));
    chartLayout->addWidget(caption_);
    // The chart is given the model instead of a copy of the data, which is why refresh() only has
    // to ask it to repaint.
    chart_ = new UsageChartView(screen_, chartBox_);
    chartLayout->addWidget(chart_);
    layout->addWidget(chartBox_);

    below_ = new QWidget(page);
    belowLayout_ = new QVBoxLayout(below_);
    belowLayout_->setContentsMargins(0, 0, 0, 0);
    belowLayout_->setSpacing(12);
    layout->addWidget(below_);
    layout->addStretch();
    Sections& parts = *sections_;
    parts.totals = paintedSection("usage.totals", top_);
    topLayout_->addWidget(parts.totals);
    // In order: the local entries (put first when they come), the features, the devices, the
    // insights.
    parts.features = paintedSection("usage.by_feature", below_);
    parts.devices = paintedSection("usage.by_device", below_);
    parts.insights = paintedSection("usage.insights", below_);
    // These three keep their places for the life of the view. showLocal() inserts its box at
    // position 0, which puts it above them whenever it comes.
    for (QWidget* section : {parts.features, parts.devices, parts.insights}) {
        belowLayout_->addWidget(section);
    }
    setWidget(page);
    // The window beneath is already filled with the page's colour: neither the viewport nor
    // the page (which the scroll area sets to fill) fills it again, each fill of the whole
    // page cost as much as painting a section.
    viewport()->setAutoFillBackground(false);
    // Has to follow setWidget(), which switches the page's fill on; set any earlier, this would be
    // undone.
    page->setAutoFillBackground(false);

    // Not tied to the screen being visible: the model hears of each activation for as long as the
    // view exists. With `this` as the context, Qt drops the connection when the view is destroyed.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) screen_->sceneBecameActive();
            });
    // Comes last, so that a notice finds every widget refresh() touches already built. The
    // callback holds a bare `this`, valid only while `changes_` keeps the subscription.
    changes_ = screen_->observeChanges([this] { refresh(); });
}

// The subscription goes first, so nothing that disappear() changes can call refresh() on a view
// being torn down. The model is told here as well because a hide event sent by a base destructor
// would no longer reach this class's hideEvent(). disappear() can thus run a second time after an
// ordinary hide.
UsageScreenView::~UsageScreenView() {
    changes_.reset();
    screen_->disappear();
}

// Judged from the palette in use: a window of lightness 40 under text of lightness 220 is dark.
// Equal values count as light.
bool UsageScreenView::isDark() const {
    return palette().color(QPalette::Window).lightness() <
           palette().color(QPalette::WindowText).lightness();
}

// appear() precedes refresh(), so the first drawing already reflects whatever appear() changed at
// once. Qt also sends show and hide events when a window is restored or minimised, so this pair
// can run many times in the life of one view.
void UsageScreenView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    screen_->appear();
    refresh();
}

void UsageScreenView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    screen_->disappear();
}

void UsageScreenView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // The painted lines hold colours already worked out from the old palette, so a repaint alone
    // would keep them. Building the lines again picks up the new ones.
    if (event->type() == QEvent::PaletteChange) refresh();
}

// Brings the whole page in line with the model. It calls nothing that acts for the user, so it may
// run at any time and as often as needed.
void UsageScreenView::refresh() {
    for (std::size_t i = 0; i < allUsageViews.size(); ++i) {
        if (allUsageViews[i] == screen_->period()) periods_->setCurrent(static_cast<int>(i));
    }
    prev_->setEnabled(screen_->canStepBack());
    next_->setEnabled(screen_->canStepForward());
    showLine(
        title_,
        UsageSectionView::Text::plain(qs(screen_->periodTitle()), textstyle::kHeadlineScale, true),
        true, true);
    // Null selects the loading or the failed row and hides the chart and everything below it. The
    // pointer is used only within this call and is not kept, since the model may replace its data
    // later.
    const UsageHistoryData* data = screen_->currentData();
    showTop(data);
    if (data) {
        UsageSectionView::Text caption = wrapping(qs(screen_->selectionCaption()), 1.0, false);
        // With no bar selected the caption is toned down, which sets it apart from the caption of
        // a chosen bar.
        if (!screen_->selected()) caption.tone = UsageSectionView::Tone::secondary;
        showLine(caption_, std::move(caption), false, false);
        chart_->update();
    }
    showBelow(data);
    // Shown or hidden last, with every text in place: a widget being shown lays out its
    // contents at once, and would do it again for each text changed after.
    const Sections& parts = *sections_;
    // Data wins over a failure: the failed row needs both no data and the failed flag, and no data
    // without the flag means loading. So one of the three parts on top is visible at a time.
    // showTop() uses the same condition to create the rows, and the two must stay alike.
    const bool failed = !data && screen_->failed();
    if (parts.failed) parts.failed->setVisible(failed);
    if (parts.loading) parts.loading->setVisible(!data && !failed);
    parts.totals->setVisible(data != nullptr);
    // An answer without any usage still shows its totals and chart; only the breakdowns and
    // insights go away.
    const bool shown = data && !data->isEmpty();
    parts.features->setVisible(shown && !data->byFeature.empty());
    parts.devices->setVisible(shown && !data->byPlatform.empty());
    parts.insights->setVisible(shown);
    chartBox_->setVisible(data != nullptr);
    // Without data showBelow() returns early and leaves the old contents in place, so hiding the
    // parent is what keeps them from being seen.
    below_->setVisible(data != nullptr);
}

// Creates the row the state calls for, or rebuilds the totals when there is data. It leaves
// visibility to refresh().
void UsageScreenView::showTop(const UsageHistoryData* data) {
    Sections& parts = *sections_;
    const bool failed = !data && screen_->failed();
    // Made on the first failure and then reused, so the retry button is connected once however
    // often loading fails.
    if (failed && !parts.failed) {
        parts.failed = new QWidget(top_);
        auto* layout = new QHBoxLayout(parts.failed);
        layout->setContentsMargins(0, 8, 0, 8);
        QLabel* label = secondaryLabel(veltanText("usage.failed"), 1.0, parts.failed);
        label->setObjectName(QStringLiteral("usage.failed"));
        layout->addWidget(label, 1);
        auto* retry = new QPushButton(veltanText("usage.retry"), parts.failed);
        retry->setObjectName(QStringLiteral("usage.retry"));
        retry->setFlat(true);
        connect(retry, &QPushButton::clicked, this, [this] { screen_->retry(); });
        layout->addWidget(retry);
        topLayout_->addWidget(parts.failed);
    }
    const bool loading = !data && !failed;
    if (loading && !parts.loading) {
        parts.loading = new QWidget(top_);
        auto* layout = new QHBoxLayout(parts.loading);
        layout->setContentsMargins(0, 8, 0, 8);
        auto* busy = new QProgressBar(parts.loading);
        // An empty range makes Qt show a moving busy bar instead of a percentage, as there is no
        // progress to measure.
        busy->setRange(0, 0);
        busy->setMaximumWidth(80);
        busy->setTextVisible(false);
        layout->addWidget(busy);
        layout->setSpacing(10);
        QLabel* label = secondaryLabel(veltanText("usage.loading"), 1.0, parts.loading);
        label->setObjectName(QStringLiteral("usage.loading"));
        layout->addWidget(label, 1);
        topLayout_->addWidget(parts.loading);
    }
    // The totals keep their former lines here; refresh() hides them until new data arrives.
    if (!data) return;
    using Section = UsageSectionView;
    // Totals: the characters with the comparison, then uses and the daily average.
    const QString total = qs(screen_->integer(data->totalChars));
    using Cell = Section::Cell;
    std::vector<Section::Line> lines;
    const QString chars = veltanText("usage.chars");
    lines.push_back(Section::Line::stack(
        Cell{{secondaryText(chars, textstyle::kCaptionScale), numberText(total, 2.2)}, 4, {}}, 0,
        chars + " " + total));
    // Without a comparison the line is left out altogether, so no gap remains between the total
    // and the figures below.
    if (const auto comparison = screen_->comparison()) {
        Section::Text text = Section::Text::plain(qs(comparison->text), textstyle::kCaptionScale);
        text.color = comparison->accent ? screenpalette::tone(screenpalette::Tone::accent, isDark())
                                        : palette().color(QPalette::PlaceholderText);
        const QString name = text.text;
        lines.push_back(Section::Line::stack(Cell{{std::move(text)}, 0, {}}, 4, name));
    }
    // Makes one column with the caption above the number, and joins the two into the cell's name.
    // It captures by reference, so it must not outlive this call.
    const auto figure = [&](const char* key, std::int64_t value) {
        const QString caption = veltanText(key);
        const QString number = qs(screen_->integer(value));
        return Cell{{secondaryText(caption, textstyle::kCaptionScale),
                     numberText(number, textstyle::kTitle3Scale)},
                    2,
                    caption + " " + number};
    };
    // The uses are always there and the average only when the model has one, which gives one
    // column or two.
    std::vector<Cell> stats{figure("usage.uses", data->totalUses)};
    if (const auto average = screen_->dailyAverage()) {
        stats.push_back(figure("usage.daily_avg", *average));
    }
    lines.push_back(Section::Line::columns(std::move(stats), verticalSpacing(parts.totals)));
    parts.totals->setLines(std::move(lines));
}

// Rebuilds the lines of the painted sections at each call, while showLocal() decides for itself
// whether its widgets need replacing.
void UsageScreenView::showBelow(const UsageHistoryData* data) {
    Sections& parts = *sections_;
    if (!data) return;
    showLocal();

    using Section = UsageSectionView;
    const bool shown = !data->isEmpty();
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const bool dark = isDark();
    // A heading as the sections have it, `gap` below what stands above.
    const auto heading = [](const QString& text) {
        Section::Text words = wrapping(text, textstyle::kHeadlineScale, true);
        return Section::Line::stack(Section::Cell{{std::move(words)}, 0, {}}, kSectionGap, text,
                                    true);
    };
    // Serves both lists. `features` picks the heading and is passed on to breakdownRows(), so it
    // must match the list given.
    const auto showBreakdown = [&](Section* section, const std::vector<UsageCount>& rows,
                                   bool features) {
        // Leaves the section's old lines untouched. That holds only because refresh() hides a
        // section under this very condition.
        if (!shown || rows.empty()) return;
        std::vector<Section::Line> lines;
        lines.push_back(heading(veltanText(features ? "usage.by_feature" : "usage.by_device")));
        const std::vector<UsageScreenModel::BreakdownRow> texts =
            screen_->breakdownRows(rows, features, dark);
        // Filled in step with `texts`, one colour for each row, so colors[i] below is in range and
        // the strip and the rows use the same colours.
        std::vector<QColor> colors;
        for (const auto& row : texts) {
            // An opacity above 0 overrides red, green and blue: 0.4 gives the secondary colour at
            // 40 percent. At 0 the three numbers are used as they are.
            if (row.color.secondaryOpacity > 0) {
                QColor faded = secondary;
                faded.setAlphaF(static_cast<float>(row.color.secondaryOpacity));
                colors.push_back(faded);
            } else {
                colors.emplace_back(row.color.red, row.color.green, row.color.blue);
            }
        }
        QColor track = secondary;
        track.setAlphaF(0.22F);
        lines.push_back(Section::Line::strip(rows, colors, track, kSectionGap));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const QString label = qs(texts[i].label);
            const QString value = qs(texts[i].value);
            lines.push_back(Section::Line::pair(colors[i],
                                                Section::Cell{{Section::Text::plain(label)}, 0, {}},
                                                Section::Cell{{secondaryText(value, 1.0)}, 0, {}},
                                                kSectionGap, label + ", " + value));
        }
        section->setLines(std::move(lines));
    };
    showBreakdown(parts.features, data->byFeature, true);
    showBreakdown(parts.devices, data->byPlatform, false);
    if (shown) {
        std::vector<Section::Line> lines;
        lines.push_back(heading(veltanText("usage.insights")));
        for (const UsageScreenModel::Insight& insight : screen_->insights(*data)) {
            const QString label = veltanText(insight.labelKey);
            const QString value = qs(insight.value);
            // The invalid QColor takes the place of a swatch colour, since an insight does not
            // correspond to a part of a strip.
            lines.push_back(Section::Line::pair(QColor(),
                                                Section::Cell{{Section::Text::plain(label)}, 0, {}},
                                                Section::Cell{{Section::Text::plain(value)}, 0, {}},
                                                kSectionGap, label + ", " + value));
        }
        parts.insights->setLines(std::move(lines));
    }
}

// Replaces the local section only when the bar, the turn, the answered flag or the data key
// differs from what is shown. Say bar 3 is read in turn 1: the state (3, 1, unanswered) builds a
// busy bar, the answer makes it (3, 1, answered) and builds the rows, and further notices with the
// same values leave those rows alone.
void UsageScreenView::showLocal() {
    Sections& parts = *sections_;
    const auto& local = screen_->local();
    const Sections::LocalShown now{screen_->localIndex(), screen_->localTurn(), local.has_value(),
                                   screen_->dataKey()};
    if (parts.localShown == now) return;
    // Recorded even when no bar is selected, so repeated refreshes without a selection also stop
    // at the comparison above.
    parts.localShown = now;
    if (parts.local) {
        // Hiding takes the old box out of the layout at once, while deleteLater() waits for the
        // event loop, so a widget inside it that is still handling an event isn't destroyed under
        // it. Clearing the pointer keeps the next rebuild from touching the old box.
        parts.local->hide();
        parts.local->deleteLater();
        parts.local = nullptr;
    }
    // Checked only after the old box is gone, so that clearing the selection also clears the
    // section.
    if (!now.index) return;
    const std::int64_t index = *now.index;
    QVBoxLayout* layout = nullptr;
    QWidget* box = makeSection(qs(screen_->localTitle(index)), below_, &layout);
    box->setObjectName(QStringLiteral("usage.local"));
    parts.local = box;
    belowLayout_->insertWidget(0, box);
    // The return leaves just the busy bar. The section isn't added to later: the answer flips the
    // answered flag, and the next refresh replaces the whole box.
    if (!local) {
        auto* busy = new QProgressBar(box);
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        layout->addWidget(busy);
        return;
    }
    const bool linked = screen_->hasOpenHistory();
    for (const UsageLocalEntry& entry : local->entries) {
        const UsageScreenModel::LocalRowTexts texts = screen_->localRow(entry);
        QWidget* row = nullptr;
        // A row is a button only when there is a history to open; otherwise it is a plain widget
        // that takes no clicks.
        if (linked) {
            auto* button = new QPushButton(box);
            button->setFlat(true);
            // The entry is captured by copy, because the loop's reference points into the model's
            // result, which a later read may replace while the button still exists. The shared
            // pointer keeps the model alive for the click.
            connect(button, &QPushButton::clicked, this,
                    [screen = screen_, entry] { screen->openEntry(entry); });
            row = button;
        } else {
            row = new QWidget(box);
        }
        row->setObjectName(qs("usage.local.row." + entry.id));
        auto* rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(4, 4, 4, 4);
        rowLayout->setSpacing(4);
        auto* first = new QHBoxLayout;
        QLabel* time = secondaryLabel(qs(texts.time), textstyle::kCaptionScale, row);
        // A label left to guess its format could read text containing tags as rich text; this
        // shows the characters as they are.
        time->setTextFormat(Qt::PlainText);
        first->addWidget(time, 1);
        QLabel* chars = secondaryLabel(qs(texts.chars), textstyle::kCaptionScale, row);
        chars->setTextFormat(Qt::PlainText);
        first->addWidget(chars);
        rowLayout->addLayout(first);
        // A long dictation shows its first two lines.
        auto* text = new ClampedText(qs(texts.text), 2, row);
        text->setObjectName(QStringLiteral("usage.local.text"));
        rowLayout->addWidget(text);
        // The labels lie on top of the row and would receive the mouse events themselves. Letting
        // events through makes the whole row clickable when it is a button.
        for (QWidget* label : std::initializer_list<QWidget*>{time, chars, text}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        // A button made without text has no name of its own, so the three labels' texts are joined
        // into one for screen readers.
        row->setAccessibleName(qs(texts.time + ", " + texts.chars + ", " + texts.text));
        // QPushButton takes its size hint from its own text and icon and ignores a layout placed
        // inside it, so an empty one would cut off the labels. A plain QWidget follows its layout
        // and needs no such minimum.
        if (linked) row->setMinimumHeight(rowLayout->sizeHint().height());
        layout->addWidget(row);
    }
    // Only the wording depends on the period. The link below stands outside this branch, so it is
    // offered even when there are no entries.
    if (local->entries.empty()) {
        QLabel* none =
            secondaryLabel(veltanText(screen_->period() == UsageView::day ? "usage.local_none"
                                                                          : "usage.local_none_day"),
                           textstyle::kCalloutScale, box);
        none->setObjectName(QStringLiteral("usage.local_none"));
        layout->addWidget(none);
    }
    if (linked) {
        // Worked out now and captured by value, so a click opens the range this section was built
        // for even if the user has since moved to another period.
        const SlotRange range = screen_->slotRange(index);
        QPushButton* more = ScreenSymbol::button("usage.local_more", veltanText("usage.local_more"),
                                                 "clock.arrow.circlepath", box);
        connect(more, &QPushButton::clicked, this,
                [screen = screen_, range] { screen->openMore(range); });
        layout->addWidget(more, 0, Qt::AlignLeft);
    }
}

}  // namespace dovra
