/*
 * Builds the usage page and keeps it in step with a shared UsageScreen, which holds the period,
 * the data and the selection. Clicks are passed to that screen, and its change callback runs
 * refresh(), which reads everything again and rewrites the widgets. The parts above and below the
 * chart are created when first needed and then reused, with their visibility switched; the
 * selected bar's entries are instead rebuilt when their state changes. Showing and hiding the view
 * tell the screen to appear and disappear, and the change subscription must end before the view is
 * destroyed.
 */
#include "usage/UsageScreenView.hpp"

#include "desktop/LocalizedText.hpp"
#include "help/HelpTextStyle.hpp"
#include "help/InfoButton.hpp"
#include "screens/ScreenSymbol.hpp"
#include "usage/UsageChartView.hpp"
#include "usage/UsageLabels.hpp"

#include <QButtonGroup>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace dovra {
namespace {

// fromStdString reads the bytes as UTF-8, so the screen's strings have to be UTF-8.
QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* secondaryLabel(const QString& text, double scale, QWidget* parent) {
    return helptext::secondary(text, scale, parent);
}

// A number in a larger weight, the way the totals show it.
QLabel* numberLabel(const QString& text, double scale, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Plain text keeps QLabel from guessing that a string with markup characters is rich text.
    label->setTextFormat(Qt::PlainText);
    helptext::style(label, scale, true);
    return label;
}

// The share strip: the rows' rectangles on the secondary track.
class ShareStrip final : public QWidget {
public:
    // The height also sets the rounding: half of 12 gives end caps with a radius of 6.
    explicit ShareStrip(QWidget* parent) : QWidget(parent) { setFixedHeight(12); }

    // The colours are matched to the strip's widths by index, so the caller passes one for each
    // row in the same order. Equal input returns early, which spares a repaint on refreshes that
    // changed nothing here.
    void setRows(std::vector<UsageCount> rows, std::vector<QColor> colors, QColor track) {
        if (rows == rows_ && colors == colors_ && track == track_) return;
        rows_ = std::move(rows);
        colors_ = std::move(colors);
        track_ = std::move(track);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        capsule.addRoundedRect(rect(), height() / 2.0, height() / 2.0);
        // The clip is set before anything is filled, so the track and the square-cornered segments
        // are all cut to the same rounded outline.
        painter.setClipPath(capsule);
        painter.fillRect(rect(), track_);
        const std::vector<double> widths = UsageScreen::stripWidths(rows_, width());
        // Segments are laid end to end in fractional pixels: widths of 30.5 and 20 start at 0 and
        // 30.5. Where they do not reach the right edge, the track stays visible.
        double x = 0;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            painter.fillRect(QRectF(x, 0, widths[i], height()), colors_[i]);
            x += widths[i];
        }
    }

private:
    std::vector<UsageCount> rows_;
    std::vector<QColor> colors_;
    QColor track_;
};

// A coloured dot before a breakdown row.
class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 10); }

    // Called for each visible row on every refresh, so an unchanged colour leaves without
    // scheduling a repaint.
    void setColor(const QColor& color) {
        if (color == color_) return;
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without this the default pen would draw an outline around the filled circle.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

// Returns a box owned by `parent` and hands its layout back through `content`, which must not be
// null. The caller adds its widgets there, below the title; an empty header gives a box with no
// title.
QWidget* makeSection(const QString& header, QWidget* parent, QVBoxLayout** content) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(8);
    if (!header.isEmpty()) {
        QLabel* title = helptext::wrapping(header, helptext::kHeadlineScale, true, box);
        layout->addWidget(title);
    }
    *content = layout;
    return box;
}

// One breakdown: its section, the strip and a row per share, rows made only as their count
// grows and hidden beyond it.
struct Breakdown {
    // The pointers do not own: the row widget belongs to the section's box and the other three
    // belong to the row widget.
    struct Row {
        QWidget* row = nullptr;
        Dot* dot = nullptr;
        QLabel* label = nullptr;
        QLabel* value = nullptr;
    };
    // Null until the breakdown first has something to show; showBelow() takes that as the sign to
    // build the box, layout and strip together.
    QWidget* box = nullptr;
    QVBoxLayout* layout = nullptr;
    ShareStrip* strip = nullptr;
    std::vector<Row> rows;
};

}  // namespace

// The widgets the view makes on demand. A null pointer means not built yet, and Qt's parent
// widgets own what the others point to, so this struct frees none of them.
struct UsageScreenView::Sections {
    // Above the chart: one of the loading row, the failed row and the totals.
    QWidget* loading = nullptr;
    QWidget* failed = nullptr;
    QWidget* totals = nullptr;
    QLabel* total = nullptr;
    QLabel* comparison = nullptr;
    QWidget* uses = nullptr;
    QLabel* usesValue = nullptr;
    QWidget* average = nullptr;
    QLabel* averageValue = nullptr;

    // Below it: the selected bar's entries, the breakdowns and the insights.
    QWidget* local = nullptr;
    // What the local section shows: the bar, its read and whether the read has answered.
    struct LocalShown {
        // Empty when no bar is selected, in which case the section is not shown at all.
        std::optional<std::int64_t> index;
        std::int64_t turn = -1;
        bool answered = false;
        std::string key;
        bool operator==(const LocalShown&) const = default;
    };
    // Empty until showLocal() first runs, so that first comparison cannot match and the state is
    // always recorded.
    std::optional<LocalShown> localShown;
    Breakdown features;
    Breakdown devices;
    QWidget* insights = nullptr;
    // Parallel to insightValues: the same index in both is one row.
    std::vector<QLabel*> insightLabels;
    std::vector<QLabel*> insightValues;
};

// Builds the fixed frame of the page: heading, period buttons, navigator, chart and two empty
// containers for showTop() and showBelow() to fill. No data is read here; that waits for
// refresh().
UsageScreenView::UsageScreenView(std::shared_ptr<UsageScreen> screen, QWidget* parent)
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
    QLabel* heading =
        helptext::wrapping(veltanText("usage.title"), helptext::kTitle3Scale * 1.3, true, page);
    heading->setObjectName(QStringLiteral("usage.title"));
    header->addWidget(heading, 1);
    auto* info = new InfoButton(InfoTopic::usage, nullptr, page);
    header->addWidget(info, 0, Qt::AlignTop | Qt::AlignRight);
    layout->addLayout(header);

    auto* segmentRow = new QHBoxLayout;
    segmentRow->setSpacing(0);
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    // The enum value serves as the button's id, which lets the click handler cast it back to a
    // UsageView and refresh() find the button for the current period.
    for (UsageView view : allUsageViews) {
        auto* button = new QPushButton(qs(usagePeriodLabel(view)), page);
        button->setCheckable(true);
        button->setObjectName(QString("usage.period.") + toString(view));
        button->setAccessibleName(qs(usagePeriodLabel(view)));
        segments_->addButton(button, static_cast<int>(view));
        segmentRow->addWidget(button, 1);
    }
    // idClicked comes from clicks and not from setChecked(), so refresh() can check a button
    // without setting the period again.
    connect(segments_, &QButtonGroup::idClicked, this,
            [this](int id) { screen_->setPeriod(static_cast<UsageView>(id)); });
    layout->addLayout(segmentRow);

    auto* navigator = new QHBoxLayout;
    prev_ =
        ScreenSymbol::iconButton("usage.prev", veltanText("usage.prev"), "chevron.backward", page);
    prev_->setFixedSize(36, 32);
    connect(prev_, &QToolButton::clicked, this, [this] { screen_->step(-1); });
    next_ =
        ScreenSymbol::iconButton("usage.next", veltanText("usage.next"), "chevron.forward", page);
    next_->setFixedSize(36, 32);
    connect(next_, &QToolButton::clicked, this, [this] { screen_->step(1); });
    title_ = new QLabel(page);
    title_->setObjectName(QStringLiteral("usage.period_title"));
    title_->setAlignment(Qt::AlignCenter);
    helptext::style(title_, helptext::kHeadlineScale, true);
    navigator->addWidget(prev_);
    navigator->addStretch();
    navigator->addWidget(title_);
    navigator->addStretch();
    navigator->addWidget(next_);
    layout->addLayout(navigator);

    top_ = new QWidget(page);
    topLayout_ = new QVBoxLayout(top_);
    topLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(top_);

    chartBox_ = new QWidget(page);
    auto* chartLayout = new QVBoxLayout(chartBox_);
    chartLayout->setContentsMargins(0, 0, 0, 0);
    chartLayout->setSpacing(8);
    caption_ = new QLabel(chartBox_);
    caption_->setObjectName(QStringLiteral("usage.caption"));
    caption_->setTextFormat(Qt::PlainText);
    chartLayout->addWidget(caption_);
    // The chart gets the same shared screen as this view, so both work from one state.
    chart_ = new UsageChartView(screen_, chartBox_);
    chartLayout->addWidget(chart_);
    layout->addWidget(chartBox_);

    below_ = new QWidget(page);
    belowLayout_ = new QVBoxLayout(below_);
    belowLayout_->setContentsMargins(0, 0, 0, 0);
    belowLayout_->setSpacing(12);
    layout->addWidget(below_);
    // Takes up the spare height when the viewport is taller than the content, keeping the sections
    // packed at the top.
    layout->addStretch();
    setWidget(page);
    // The page fills the whole viewport (it is resized to at least its size) with the same
    // colour: filling the viewport beneath it too only doubled the cost of every redraw.
    viewport()->setAutoFillBackground(false);

    // With `this` as the context object, Qt drops the connection when the view is destroyed,
    // although the application object lives on.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) screen_->sceneBecameActive();
            });
    // Comes last because refresh() uses the buttons, labels and containers made above without
    // checking most of them for null.
    changes_ = screen_->observeChanges([this] { refresh(); });
}

UsageScreenView::~UsageScreenView() {
    // The subscription goes first, so that a change set off by disappear() cannot call refresh()
    // on a view that is being destroyed.
    changes_.reset();
    // Covers a view destroyed while still showing. One that was hidden before has already called
    // disappear() from hideEvent(), so the screen gets the call again.
    screen_->disappear();
}

// Judges the theme by the palette itself: a window lightness of 30 under text of 220 is dark, the
// reverse is light, and equal values count as light.
bool UsageScreenView::isDark() const {
    return palette().color(QPalette::Window).lightness() <
           palette().color(QPalette::WindowText).lightness();
}

void UsageScreenView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // appear() runs before refresh() so that the first drawing already reflects what it changed in
    // the screen.
    screen_->appear();
    refresh();
}

void UsageScreenView::hideEvent(QHideEvent* event) {
    QScrollArea::hideEvent(event);
    screen_->disappear();
}

void UsageScreenView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // Colours taken from the palette are stored in the strips, the dots and the comparison label,
    // so they do not follow a theme change until refresh() works them out again.
    if (event->type() == QEvent::PaletteChange) refresh();
}

// Rewrites the whole view from the screen's present state, so it can be called at any time and any
// number of times. The order is texts first, visibility last.
void UsageScreenView::refresh() {
    // button() returns null for an id that is not in the group, and then the checked button stays
    // as it was.
    if (QAbstractButton* button = segments_->button(static_cast<int>(screen_->period()))) {
        button->setChecked(true);
    }
    prev_->setEnabled(screen_->canStepBack());
    next_->setEnabled(screen_->canStepForward());
    title_->setText(qs(screen_->periodTitle()));
    title_->setAccessibleName(title_->text());
    // Null means there is nothing to show for this period yet. The pointer is used during this
    // call and not kept.
    const UsageHistoryData* data = screen_->currentData();
    showTop(data);
    if (data) {
        caption_->setText(qs(screen_->selectionCaption()));
        // The caption takes the full text colour while a bar is selected and the dimmer
        // placeholder colour otherwise.
        caption_->setForegroundRole(screen_->selected() ? QPalette::WindowText
                                                        : QPalette::PlaceholderText);
        chart_->update();
    }
    showBelow(data);
    // Shown or hidden last, with every text in place: a widget being shown lays out its
    // contents at once, and would do it again for each text changed after.
    const Sections& parts = *sections_;
    // Data outranks failure: with data present the totals stay up even if failed() is true.
    // Without data, exactly one of the failed row and the loading row is shown.
    const bool failed = !data && screen_->failed();
    if (parts.failed) parts.failed->setVisible(failed);
    if (parts.loading) parts.loading->setVisible(!data && !failed);
    if (parts.totals) parts.totals->setVisible(data != nullptr);
    chartBox_->setVisible(data != nullptr);
    below_->setVisible(data != nullptr);
}

// Builds whichever of the three top parts the state calls for, if it does not exist yet, and fills
// in the totals when there is data. It does not switch between the parts; refresh() does that
// afterwards.
void UsageScreenView::showTop(const UsageHistoryData* data) {
    Sections& parts = *sections_;
    const bool failed = !data && screen_->failed();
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
        // An equal minimum and maximum of 0 makes QProgressBar show a moving busy indicator
        // instead of a percentage.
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
    if (data && !parts.totals) {
        // Totals: the characters with the comparison, then uses and the daily average.
        parts.totals = new QWidget(top_);
        auto* totalsLayout = new QVBoxLayout(parts.totals);
        totalsLayout->setContentsMargins(0, 0, 0, 0);
        auto* chars = new QWidget(parts.totals);
        auto* charsLayout = new QVBoxLayout(chars);
        charsLayout->setContentsMargins(0, 0, 0, 0);
        charsLayout->setSpacing(4);
        charsLayout->addWidget(
            secondaryLabel(veltanText("usage.chars"), helptext::kCaptionScale, chars));
        // Created empty; the number is written further down on each call that has data.
        parts.total = numberLabel(QString(), 2.2, chars);
        parts.total->setObjectName(QStringLiteral("usage.total"));
        charsLayout->addWidget(parts.total);
        parts.comparison = new QLabel(chars);
        parts.comparison->setObjectName(QStringLiteral("usage.vs_previous"));
        parts.comparison->setTextFormat(Qt::PlainText);
        helptext::style(parts.comparison, helptext::kCaptionScale, false);
        charsLayout->addWidget(parts.comparison);
        totalsLayout->addWidget(chars);

        auto* stats = new QWidget(parts.totals);
        auto* statsLayout = new QHBoxLayout(stats);
        statsLayout->setContentsMargins(0, 0, 0, 0);
        // Makes one captioned number and returns its box, with the number label handed back
        // through `number`. The key names both the caption and the label, so "usage.uses" gives
        // the object name "usage.uses.value".
        const auto block = [&](const char* key, QLabel** number) {
            auto* box = new QWidget(stats);
            auto* boxLayout = new QVBoxLayout(box);
            boxLayout->setContentsMargins(0, 0, 0, 0);
            boxLayout->setSpacing(2);
            boxLayout->addWidget(secondaryLabel(veltanText(key), helptext::kCaptionScale, box));
            *number = numberLabel(QString(), helptext::kTitle3Scale, box);
            (*number)->setObjectName(QString(key) + ".value");
            boxLayout->addWidget(*number);
            statsLayout->addWidget(box, 1);
            return box;
        };
        parts.uses = block("usage.uses", &parts.usesValue);
        parts.average = block("usage.daily_avg", &parts.averageValue);
        totalsLayout->addWidget(stats);
        topLayout_->addWidget(parts.totals);
    }
    if (data) {
        parts.total->setText(qs(screen_->integer(data->totalChars)));
        // The parent is the box around caption and number, so a screen reader gets both as one
        // phrase. The name is set again here because it contains the number.
        parts.total->parentWidget()->setAccessibleName(veltanText("usage.chars") + " " +
                                                       parts.total->text());
        // There may be nothing to compare with; the label is then hidden and its old text is left
        // in place unseen.
        const auto comparison = screen_->comparison();
        if (comparison) {
            parts.comparison->setText(qs(comparison->text));
            // The accent is a lighter blue on a dark background and a deeper one on a light
            // background, to stand out from each.
            const QColor color = comparison->accent
                                     ? (isDark() ? QColor(96, 165, 250) : QColor(37, 99, 235))
                                     : palette().color(QPalette::PlaceholderText);
            // A new palette restyles the label: only when its colour changes.
            if (parts.comparison->palette().color(QPalette::WindowText) != color ||
                !parts.comparison->testAttribute(Qt::WA_SetPalette)) {
                // Starts from the label's own palette and changes one role. The WA_SetPalette test
                // makes sure the colour is set explicitly at least once, even when the inherited
                // one happens to be equal.
                QPalette palette = parts.comparison->palette();
                palette.setColor(QPalette::WindowText, color);
                parts.comparison->setPalette(palette);
            }
        }
        parts.comparison->setVisible(comparison.has_value());
        parts.usesValue->setText(qs(screen_->integer(data->totalUses)));
        parts.uses->setAccessibleName(veltanText("usage.uses") + " " + parts.usesValue->text());
        // Without an average its whole box is hidden, caption included, and the uses take the full
        // row.
        const auto average = screen_->dailyAverage();
        if (average) {
            parts.averageValue->setText(qs(screen_->integer(*average)));
            parts.average->setAccessibleName(veltanText("usage.daily_avg") + " " +
                                             parts.averageValue->text());
        }
        parts.average->setVisible(average.has_value());
    }
}

// Fills the part below the chart. Without data it returns at once and leaves the old widgets
// alone, since refresh() hides their container.
void UsageScreenView::showBelow(const UsageHistoryData* data) {
    Sections& parts = *sections_;
    if (!data) return;
    showLocal();

    // An empty period hides the breakdowns and the insights, but the section for the selected bar
    // has already been handled above and may still show.
    const bool shown = !data->isEmpty();
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const bool dark = isDark();
    // Shows one breakdown or hides it when it has no rows. A hidden section keeps its widgets, so
    // it can come back without being rebuilt.
    const auto showBreakdown = [&](Breakdown& section, const std::vector<UsageCount>& rows,
                                   bool features) {
        if (!shown || rows.empty()) {
            if (section.box) section.box->hide();
            return;
        }
        if (!section.box) {
            section.box = makeSection(veltanText(features ? "usage.by_feature" : "usage.by_device"),
                                      below_, &section.layout);
            section.box->setObjectName(features ? QStringLiteral("usage.by_feature")
                                                : QStringLiteral("usage.by_device"));
            section.strip = new ShareStrip(section.box);
            section.strip->setObjectName(features ? QStringLiteral("usage.breakdown")
                                                  : QStringLiteral("usage.devices"));
            section.layout->addWidget(section.strip);
            // In order: the local entries, the features, the devices, the insights.
            belowLayout_->insertWidget(
                belowLayout_->indexOf(features
                                          ? (parts.devices.box ? parts.devices.box : parts.insights)
                                          : parts.insights),
                section.box);
        }
        const std::vector<UsageScreen::BreakdownRow> texts =
            screen_->breakdownRows(rows, features, dark);
        // Filled in the order of `texts`, so one index gives a row's text, its dot and its strip
        // segment.
        std::vector<QColor> colors;
        for (const auto& row : texts) {
            // A positive opacity asks for the theme's secondary colour at that strength, for
            // example 0.5 for half transparent; otherwise the row brings its own red, green and
            // blue.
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
        // The strip takes the raw counts for its widths and the colours derived from the row
        // texts, so both lists have to be in the same order.
        section.strip->setRows(rows, colors, track);
        // Grows the pool to the largest count so far. After 5 rows, a period with 3 makes none and
        // hides the last two; a later period with 5 shows them again.
        while (section.rows.size() < texts.size()) {
            Breakdown::Row row;
            row.row = new QWidget(section.box);
            auto* rowLayout = new QHBoxLayout(row.row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            rowLayout->setSpacing(10);
            row.dot = new Dot(row.row);
            rowLayout->addWidget(row.dot);
            row.label = ScreenSymbol::plainText(QString(), row.row);
            rowLayout->addWidget(row.label, 1);
            row.value = secondaryLabel(QString(), 1.0, row.row);
            row.value->setTextFormat(Qt::PlainText);
            rowLayout->addWidget(row.value);
            section.layout->addWidget(row.row);
            section.rows.push_back(row);
        }
        for (std::size_t i = 0; i < section.rows.size(); ++i) {
            Breakdown::Row& row = section.rows[i];
            // Rows past the current count have no text or colour to read, so they keep their old
            // content and are just hidden below.
            if (i < texts.size()) {
                row.dot->setColor(colors[i]);
                row.label->setText(qs(texts[i].label));
                row.value->setText(qs(texts[i].value));
                row.row->setAccessibleName(row.label->text() + ", " + row.value->text());
            }
            row.row->setVisible(i < texts.size());
        }
        // Shown after the rows are filled, so the layout is not redone for each text.
        section.box->show();
    };

    // Must exist before the breakdowns are placed, because they are inserted at its position. From
    // local and insights, adding the features gives local, features, insights; the devices then go
    // in before the insights, after the features.
    if (!parts.insights) {
        QVBoxLayout* layout = nullptr;
        parts.insights = makeSection(veltanText("usage.insights"), below_, &layout);
        parts.insights->setObjectName(QStringLiteral("usage.insights"));
        for (const char* key :
             {"usage.peak_hour", "usage.peak_day", "usage.streak", "usage.active_days"}) {
            auto* row = new QHBoxLayout;
            QLabel* label = ScreenSymbol::plainText(QString(), parts.insights);
            row->addWidget(label, 1);
            QLabel* value = ScreenSymbol::plainText(QString(), parts.insights);
            value->setObjectName(QString(key) + ".value");
            row->addWidget(value);
            layout->addLayout(row);
            // The labels start empty, since the wording comes with each insight and is written
            // below.
            parts.insightLabels.push_back(label);
            parts.insightValues.push_back(value);
        }
        belowLayout_->addWidget(parts.insights);
    }
    showBreakdown(parts.features, data->byFeature, true);
    showBreakdown(parts.devices, data->byPlatform, false);
    if (shown) {
        const std::vector<UsageScreen::Insight> insights = screen_->insights(*data);
        // Stops at the shorter of the two lists. Four rows exist, so a fifth insight would not be
        // displayed until a key is added to the list above.
        for (std::size_t i = 0; i < insights.size() && i < parts.insightLabels.size(); ++i) {
            parts.insightLabels[i]->setText(veltanText(insights[i].labelKey));
            parts.insightValues[i]->setText(qs(insights[i].value));
        }
    }
    parts.insights->setVisible(shown);
}

// Shows the entries behind the selected bar. Unlike the other sections it is thrown away and
// rebuilt, but only when the recorded state differs, so ordinary refreshes leave its buttons in
// place.
void UsageScreenView::showLocal() {
    Sections& parts = *sections_;
    const auto& local = screen_->local();
    // Everything that calls for a rebuild: another bar, another read of the same bar, the read's
    // answer arriving, or other data. Anything new that changes the section's content has to be
    // added here too.
    const Sections::LocalShown now{screen_->localIndex(), screen_->localTurn(), local.has_value(),
                                   screen_->dataKey()};
    if (parts.localShown == now) return;
    parts.localShown = now;
    if (parts.local) {
        parts.local->hide();
        // Deletion is put off to the event loop because a click on a button inside this box may be
        // what led here, and deleting the sender during its own signal would crash. Hiding it
        // first takes it off the page right away.
        parts.local->deleteLater();
        parts.local = nullptr;
    }
    // With no bar selected, removing the old box was all there was to do.
    if (!now.index) return;
    const std::int64_t index = *now.index;
    QVBoxLayout* layout = nullptr;
    QWidget* box = makeSection(qs(screen_->localTitle(index)), below_, &layout);
    box->setObjectName(QStringLiteral("usage.local"));
    parts.local = box;
    // Position 0 keeps it above the breakdowns and insights, whichever of them exist already.
    belowLayout_->insertWidget(0, box);
    // The read has not answered yet, so a busy bar stands in. When it does, `answered` turns from
    // false to true, the states differ and the section is rebuilt with its entries.
    if (!local) {
        auto* busy = new QProgressBar(box);
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        layout->addWidget(busy);
        return;
    }
    // Decides whether the rows can be clicked and whether the button for more is offered; with no
    // history to open, the rows are plain widgets.
    const bool linked = screen_->hasOpenHistory();
    for (const UsageLocalEntry& entry : local->entries) {
        const UsageScreen::LocalRowTexts texts = screen_->localRow(entry);
        QWidget* row = nullptr;
        if (linked) {
            auto* button = new QPushButton(box);
            button->setFlat(true);
            // The handler keeps its own copies of the entry and of the shared pointer, since the
            // list being looped over may be replaced while the button still exists.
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
        QLabel* time = secondaryLabel(qs(texts.time), helptext::kCaptionScale, row);
        time->setTextFormat(Qt::PlainText);
        first->addWidget(time, 1);
        QLabel* chars = secondaryLabel(qs(texts.chars), helptext::kCaptionScale, row);
        chars->setTextFormat(Qt::PlainText);
        first->addWidget(chars);
        rowLayout->addLayout(first);
        QLabel* text = ScreenSymbol::plainText(qs(texts.text), row);
        text->setWordWrap(true);
        rowLayout->addWidget(text);
        // The labels cover the button, so they let the mouse through; clicks and hovering then
        // reach the button beneath.
        for (QLabel* label : {time, chars, text}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        // The button itself has no text, so without this name a screen reader would have nothing
        // to announce for it.
        row->setAccessibleName(qs(texts.time + ", " + texts.chars + ", " + texts.text));
        // QPushButton works out its size from its own text and icon and ignores the layout inside
        // it, so without a minimum the row would be too low for its labels.
        if (linked) row->setMinimumHeight(rowLayout->sizeHint().height());
        layout->addWidget(row);
    }
    // Reached after the read has answered, so this means there are no entries rather than none
    // yet. The day period has its own wording.
    if (local->entries.empty()) {
        QLabel* none =
            secondaryLabel(veltanText(screen_->period() == UsageView::day ? "usage.local_none"
                                                                          : "usage.local_none_day"),
                           helptext::kCalloutScale, box);
        none->setObjectName(QStringLiteral("usage.local_none"));
        layout->addWidget(none);
    }
    if (linked) {
        // Worked out while building and copied into the handler, so a later click opens the range
        // of the bar this section was made for, whatever is selected by then.
        const SlotRange range = screen_->slotRange(index);
        QPushButton* more = ScreenSymbol::button("usage.local_more", veltanText("usage.local_more"),
                                                 "clock.arrow.circlepath", box);
        connect(more, &QPushButton::clicked, this,
                [screen = screen_, range] { screen->openMore(range); });
        layout->addWidget(more, 0, Qt::AlignLeft);
    }
}

}  // namespace dovra
