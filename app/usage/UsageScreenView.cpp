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

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* secondaryLabel(const QString& text, double scale, QWidget* parent) {
    return helptext::secondary(text, scale, parent);
}

// A number in a larger weight, the way the totals show it.
QLabel* numberLabel(const QString& text, double scale, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    helptext::style(label, scale, true);
    return label;
}

// The share strip: the rows' rectangles on the secondary track.
class ShareStrip final : public QWidget {
public:
    ShareStrip(std::vector<UsageCount> rows, std::vector<QColor> colors, QColor track,
               QWidget* parent)
        : QWidget(parent),
          rows_(std::move(rows)),
          colors_(std::move(colors)),
          track_(std::move(track)) {
        setFixedHeight(12);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        capsule.addRoundedRect(rect(), height() / 2.0, height() / 2.0);
        painter.setClipPath(capsule);
        painter.fillRect(rect(), track_);
        const std::vector<double> widths = UsageScreen::stripWidths(rows_, width());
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
    Dot(QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
        setFixedSize(10, 10);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

void clear(QVBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QWidget* section(const QString& header, QWidget* parent, QVBoxLayout** content) {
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

}  // namespace

UsageScreenView::UsageScreenView(std::shared_ptr<UsageScreen> screen, QWidget* parent)
    : QScrollArea(parent), screen_(std::move(screen)) {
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
    for (UsageView view : allUsageViews) {
        auto* button = new QPushButton(qs(usagePeriodLabel(view)), page);
        button->setCheckable(true);
        button->setObjectName(QString("usage.period.") + toString(view));
        button->setAccessibleName(qs(usagePeriodLabel(view)));
        segments_->addButton(button, static_cast<int>(view));
        segmentRow->addWidget(button, 1);
    }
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
    chart_ = new UsageChartView(screen_, chartBox_);
    chartLayout->addWidget(chart_);
    layout->addWidget(chartBox_);

    below_ = new QWidget(page);
    belowLayout_ = new QVBoxLayout(below_);
    belowLayout_->setContentsMargins(0, 0, 0, 0);
    belowLayout_->setSpacing(12);
    layout->addWidget(below_);
    layout->addStretch();
    setWidget(page);

    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) screen_->sceneBecameActive();
            });
    changes_ = screen_->observeChanges([this] { refresh(); });
}

UsageScreenView::~UsageScreenView() {
    changes_.reset();
    screen_->disappear();
}

bool UsageScreenView::isDark() const {
    return palette().color(QPalette::Window).lightness() <
           palette().color(QPalette::WindowText).lightness();
}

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
    if (event->type() == QEvent::PaletteChange) refresh();
}

void UsageScreenView::refresh() {
    if (QAbstractButton* button = segments_->button(static_cast<int>(screen_->period()))) {
        button->setChecked(true);
    }
    prev_->setEnabled(screen_->canStepBack());
    next_->setEnabled(screen_->canStepForward());
    title_->setText(qs(screen_->periodTitle()));
    title_->setAccessibleName(title_->text());
    rebuildTop();
    const UsageHistoryData* data = screen_->currentData();
    chartBox_->setVisible(data != nullptr);
    if (data) {
        caption_->setText(qs(screen_->selectionCaption()));
        caption_->setForegroundRole(screen_->selected() ? QPalette::WindowText
                                                        : QPalette::PlaceholderText);
        chart_->update();
    }
    rebuildBelow();
}

void UsageScreenView::rebuildTop() {
    clear(topLayout_);
    const UsageHistoryData* data = screen_->currentData();
    if (!data) {
        auto* row = new QWidget(top_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 8, 0, 8);
        if (screen_->failed()) {
            QLabel* failed = secondaryLabel(veltanText("usage.failed"), 1.0, row);
            failed->setObjectName(QStringLiteral("usage.failed"));
            layout->addWidget(failed, 1);
            auto* retry = new QPushButton(veltanText("usage.retry"), row);
            retry->setObjectName(QStringLiteral("usage.retry"));
            retry->setFlat(true);
            connect(retry, &QPushButton::clicked, this, [this] { screen_->retry(); });
            layout->addWidget(retry);
        } else {
            auto* busy = new QProgressBar(row);
            busy->setRange(0, 0);
            busy->setMaximumWidth(80);
            busy->setTextVisible(false);
            layout->addWidget(busy);
            layout->setSpacing(10);
            QLabel* loading = secondaryLabel(veltanText("usage.loading"), 1.0, row);
            loading->setObjectName(QStringLiteral("usage.loading"));
            layout->addWidget(loading, 1);
        }
        topLayout_->addWidget(row);
        return;
    }
    // Totals: the characters with the comparison, then uses and the daily average.
    auto* chars = new QWidget(top_);
    auto* charsLayout = new QVBoxLayout(chars);
    charsLayout->setContentsMargins(0, 0, 0, 0);
    charsLayout->setSpacing(4);
    charsLayout->addWidget(
        secondaryLabel(veltanText("usage.chars"), helptext::kCaptionScale, chars));
    QLabel* total = numberLabel(qs(screen_->integer(data->totalChars)), 2.2, chars);
    total->setObjectName(QStringLiteral("usage.total"));
    charsLayout->addWidget(total);
    if (const auto comparison = screen_->comparison()) {
        auto* line = new QLabel(qs(comparison->text), chars);
        line->setObjectName(QStringLiteral("usage.vs_previous"));
        line->setTextFormat(Qt::PlainText);
        helptext::style(line, helptext::kCaptionScale, false);
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText,
                         comparison->accent
                             ? (isDark() ? QColor(96, 165, 250) : QColor(37, 99, 235))
                             : this->palette().color(QPalette::PlaceholderText));
        line->setPalette(palette);
        charsLayout->addWidget(line);
    }
    chars->setAccessibleName(veltanText("usage.chars") + " " + total->text());
    topLayout_->addWidget(chars);

    auto* stats = new QWidget(top_);
    auto* statsLayout = new QHBoxLayout(stats);
    statsLayout->setContentsMargins(0, 0, 0, 0);
    const auto block = [&](const char* key, std::int64_t value) {
        auto* box = new QWidget(stats);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->setSpacing(2);
        boxLayout->addWidget(secondaryLabel(veltanText(key), helptext::kCaptionScale, box));
        QLabel* number = numberLabel(qs(screen_->integer(value)), helptext::kTitle3Scale, box);
        number->setObjectName(QString(key) + ".value");
        boxLayout->addWidget(number);
        box->setAccessibleName(veltanText(key) + " " + number->text());
        statsLayout->addWidget(box, 1);
    };
    block("usage.uses", data->totalUses);
    if (const auto average = screen_->dailyAverage()) block("usage.daily_avg", *average);
    topLayout_->addWidget(stats);
}

void UsageScreenView::rebuildBelow() {
    clear(belowLayout_);
    const UsageHistoryData* data = screen_->currentData();
    if (!data) return;
    if (const auto index = screen_->localIndex()) addLocal(*index);
    if (data->isEmpty()) return;
    if (!data->byFeature.empty()) addBreakdown(data->byFeature, true);
    if (!data->byPlatform.empty()) addBreakdown(data->byPlatform, false);
    addInsights(*data);
}

void UsageScreenView::addBreakdown(const std::vector<UsageCount>& rows, bool features) {
    QVBoxLayout* layout = nullptr;
    QWidget* box =
        section(veltanText(features ? "usage.by_feature" : "usage.by_device"), below_, &layout);
    box->setObjectName(features ? QStringLiteral("usage.by_feature")
                                : QStringLiteral("usage.by_device"));
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const auto color = [&](const UsageScreen::PaletteColor& c) {
        if (c.secondaryOpacity > 0) {
            QColor faded = secondary;
            faded.setAlphaF(static_cast<float>(c.secondaryOpacity));
            return faded;
        }
        return QColor(c.red, c.green, c.blue);
    };
    const std::vector<UsageScreen::BreakdownRow> shown =
        screen_->breakdownRows(rows, features, isDark());
    std::vector<QColor> colors;
    for (const auto& row : shown) colors.push_back(color(row.color));
    QColor track = secondary;
    track.setAlphaF(0.22F);
    auto* strip = new ShareStrip(rows, colors, track, box);
    strip->setObjectName(features ? QStringLiteral("usage.breakdown")
                                  : QStringLiteral("usage.devices"));
    layout->addWidget(strip);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        auto* row = new QWidget(box);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(10);
        rowLayout->addWidget(new Dot(colors[i], row));
        QLabel* label = ScreenSymbol::plainText(qs(shown[i].label), row);
        rowLayout->addWidget(label, 1);
        QLabel* value = secondaryLabel(qs(shown[i].value), 1.0, row);
        value->setTextFormat(Qt::PlainText);
        rowLayout->addWidget(value);
        row->setAccessibleName(label->text() + ", " + value->text());
        layout->addWidget(row);
    }
    belowLayout_->addWidget(box);
}

void UsageScreenView::addInsights(const UsageHistoryData& data) {
    QVBoxLayout* layout = nullptr;
    QWidget* box = section(veltanText("usage.insights"), below_, &layout);
    box->setObjectName(QStringLiteral("usage.insights"));
    for (const UsageScreen::Insight& insight : screen_->insights(data)) {
        auto* row = new QHBoxLayout;
        QLabel* label = ScreenSymbol::plainText(veltanText(insight.labelKey), box);
        row->addWidget(label, 1);
        QLabel* value = ScreenSymbol::plainText(qs(insight.value), box);
        value->setObjectName(qs(insight.labelKey) + ".value");
        row->addWidget(value);
        layout->addLayout(row);
    }
    belowLayout_->addWidget(box);
}

void UsageScreenView::addLocal(std::int64_t index) {
    QVBoxLayout* layout = nullptr;
    QWidget* box = section(qs(screen_->localTitle(index)), below_, &layout);
    box->setObjectName(QStringLiteral("usage.local"));
    const auto& local = screen_->local();
    if (!local) {
        auto* busy = new QProgressBar(box);
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        layout->addWidget(busy);
        belowLayout_->addWidget(box);
        return;
    }
    const bool linked = screen_->hasOpenHistory();
    for (const UsageLocalEntry& entry : local->entries) {
        const UsageScreen::LocalRowTexts texts = screen_->localRow(entry);
        QWidget* row = nullptr;
        if (linked) {
            auto* button = new QPushButton(box);
            button->setFlat(true);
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
        for (QLabel* label : {time, chars, text}) {
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        }
        row->setAccessibleName(qs(texts.time + ", " + texts.chars + ", " + texts.text));
        if (linked) row->setMinimumHeight(rowLayout->sizeHint().height());
        layout->addWidget(row);
    }
    if (local->entries.empty()) {
        QLabel* none =
            secondaryLabel(veltanText(screen_->period() == UsageView::day ? "usage.local_none"
                                                                          : "usage.local_none_day"),
                           helptext::kCalloutScale, box);
        none->setObjectName(QStringLiteral("usage.local_none"));
        layout->addWidget(none);
    }
    if (linked) {
        const SlotRange range = screen_->slotRange(index);
        QPushButton* more = ScreenSymbol::button("usage.local_more", veltanText("usage.local_more"),
                                                 "clock.arrow.circlepath", box);
        connect(more, &QPushButton::clicked, this,
                [screen = screen_, range] { screen->openMore(range); });
        layout->addWidget(more, 0, Qt::AlignLeft);
    }
    belowLayout_->addWidget(box);
}

}  // namespace dovra
