/*
 * Paints the usage chart by hand and turns clicks, arrow keys and accessibility actions into calls
 * on the shared screen model, which owns the selection. A call that changes something raises the
 * model's revision, and drawn() compares that with its cached snapshot, so painting, bar
 * rectangles and accessibility values read one chart until it is out of date. Label layouts and
 * rounded bar ends sit in two further caches of limited size. The first chart constructed installs
 * the accessibility factory, which presents the widget as a container of bars.
 */
#include "usagestats/UsageChartView.hpp"

#include "ui/ScreenPalette.hpp"

#include "usagestats/PaintedElementsAccessible.hpp"

#include "ui/LocalizedText.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <vector>

namespace dovra {
namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// One bar to accessibility: its label, its characters, a press that selects it.
class BarAccessible final : public PaintedElement<UsageChartView>,
                            public QAccessibleActionInterface {
public:
    BarAccessible(UsageChartView* chart, std::int64_t index)
        : PaintedElement(chart), index_(index) {}

    // The name comes straight from the model, the value from the drawn snapshot. An index past the
    // snapshot's slots gives an empty value instead of reading out of range.
    QString text(QAccessible::Text t) const override {
        if (!widget_) return {};
        const auto& screen = widget_->screen();
        if (t == QAccessible::Name) return qs(screen->slotLabel(index_));
        if (t == QAccessible::Value) {
            const UsageScreenModel::Chart& chart = widget_->drawnChart();
            const auto i = static_cast<std::size_t>(index_);
            return i < chart.slots.size() ? QString::number(chart.slots[i].value) : QString();
        }
        return {};
    }
    // The whole band is reported, not the painted bar, so a bucket without use still has an area
    // of full plot height. Accessibility wants screen coordinates, hence the mapping.
    QRect rect() const override {
        if (!widget_) return {};
        const QRect local = widget_->band(index_, widget_->screen()->bucketCount()).toRect();
        return QRect(widget_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.selectable = true;
        state.selected = widget_ && widget_->screen()->selected() == index_;
        return state;
    }
    // The class has two bases, so the cast to the action interface must happen before the pointer
    // becomes void*; returning plain this could point at the wrong base.
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                    : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    // A press takes the same way as a mouse click, so in the year period it opens the month
    // instead of selecting the bar.
    void doAction(const QString& name) override {
        if (widget_ && name == pressAction()) widget_->screen()->tapSlot(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    std::int64_t index_;
};

// The chart: a container of its bars with the adjustable actions.
class ChartAccessible final : public PaintedElementsAccessible {
public:
    explicit ChartAccessible(UsageChartView* chart)
        : PaintedElementsAccessible(chart, QAccessible::Chart), chart_(chart) {}

    // The point arrives in screen coordinates. Bands are tested, not bars, so the space above a
    // short bar still finds it, while the label row and the left margin give no child.
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint local = chart_->mapFromGlobal(QPoint(x, y));
        const auto& list = elements();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (chart_->band(static_cast<std::int64_t>(i), list.size()).contains(local)) {
                return list[i];
            }
        }
        return nullptr;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return veltanText("usage.title");
        if (t == QAccessible::Description) return qs(chart_->screen()->selectionCaption());
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    // The two actions take the same model step as the arrow keys; another name does nothing.
    void doAction(const QString& name) override {
        if (name == increaseAction()) chart_->screen()->adjustSelection(true);
        if (name == decreaseAction()) chart_->screen()->adjustSelection(false);
    }

private:
    std::size_t elementCount() const override {
        return static_cast<std::size_t>(chart_->screen()->bucketCount());
    }
    QAccessibleInterface* makeElement(int index) const override {
        return new BarAccessible(chart_, index);
    }

    UsageChartView* chart_;
};

// Qt offers its installed factories objects of every kind. Null for anything but this chart lets
// it go on to the others.
QAccessibleInterface* chartFactory(const QString&, QObject* object) {
    if (auto* chart = dynamic_cast<UsageChartView*>(object)) return new ChartAccessible(chart);
    return nullptr;
}

}  // namespace

UsageChartView::UsageChartView(std::shared_ptr<UsageScreenModel> screen, QWidget* parent)
    : QWidget(parent), screen_(std::move(screen)) {
    // The factory list belongs to the process, not to a widget. The local static installs the
    // factory once, however many charts are made.
    static const bool installed = [] {
        QAccessible::installFactory(chartFactory);
        return true;
    }();
    (void)installed;
    setObjectName(QStringLiteral("usage.chart"));
    setAccessibleName(veltanText("usage.title"));
    // The height is fixed at 180 + 18 = 198 pixels; the width is left to the layout, and
    // plotRect() follows it.
    setFixedHeight(kHeight + kLabelHeight);
    setFocusPolicy(Qt::StrongFocus);
}

// The theme is read from the palette: text lighter than the window means dark. Equal lightness
// counts as light.
bool UsageChartView::dark() const {
    return palette().color(QPalette::Window).lightness() <
           palette().color(QPalette::WindowText).lightness();
}

QColor UsageChartView::roleColor(UsageScreenModel::BarRole role, bool dark,
                                 const QColor& secondary) {
    switch (role) {
        case UsageScreenModel::BarRole::accent:
            return screenpalette::tone(screenpalette::Tone::accent, dark);
        case UsageScreenModel::BarRole::strong:
            return screenpalette::tone(screenpalette::Tone::accentStrong, dark);
        case UsageScreenModel::BarRole::muted:
            return screenpalette::tone(screenpalette::Tone::accentSoft, dark);
        case UsageScreenModel::BarRole::empty: {
            QColor color = secondary;
            color.setAlphaF(0.22F);
            return color;
        }
    }
    return secondary;
}

// At a widget width of 300 the plot runs from x = 44 for 300 - 44 - 4 = 252 pixels and from y = 9
// down to 180. A widget narrower than the margins gets a width of 0, not a negative one.
QRectF UsageChartView::plotRect() const {
    // Room above the plot for half the top line's label, which is centred on the line.
    return QRectF(kLeading, 9, std::max(0, width() - kLeading - 4), kHeight - 9);
}

// With a plot 252 wide and n = 7 each band is 36 wide, and band 2 starts at 44 + 72 = 116. When n
// is 0 the band is as wide as the plot, which avoids the division. The index is not checked here.
QRectF UsageChartView::band(std::int64_t i, std::int64_t n) const {
    const QRectF plot = plotRect();
    const double w = n > 0 ? plot.width() / static_cast<double>(n) : plot.width();
    return QRectF(plot.left() + w * static_cast<double>(i), plot.top(), w, plot.height());
}

// The revision catches changes the model has noted; the current bucket is compared as well because
// time passing moves it without a notice. The returned reference points into drawn_, so a later
// rebuild replaces what it shows.
const UsageChartView::Drawn& UsageChartView::drawn() const {
    const std::uint64_t revision = screen_->revision();
    if (drawn_ && drawn_->revision == revision && drawn_->current == screen_->currentBucket()) {
        return *drawn_;
    }
    Drawn made;
    made.revision = revision;
    made.chart = screen_->chart();
    // Taken from the chart itself, not asked again, so the stored value matches the roles even if
    // the hour turns in between.
    made.current = made.chart.current;
    for (const std::string& label : made.chart.axisLabels) made.axisTexts.push_back(qs(label));
    if (made.chart.top >= 1) made.topText = qs(screen_->integer(made.chart.top));
    drawn_ = std::move(made);
    return *drawn_;
}

void UsageChartView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The labels follow the locale.
    if (event->type() == QEvent::LocaleChange || event->type() == QEvent::LanguageChange) {
        // A change of locale does not raise the model's revision, so the snapshot with its
        // finished texts must be dropped here.
        drawn_.reset();
    }
}

// All kept labels belong to one font, labelFont_; another font empties the cache. A negative text
// width means no wrapping width was set. The reference holds until a later call evicts or clears
// the entry, so use it before asking for many more.
const QStaticText& UsageChartView::laidOut(const QString& text, const QFont& font) const {
    for (const auto& [known, label] : labels_) {
        if (known == text && label.textWidth() < 0 && labelFont_ == font) return label;
    }
    if (labelFont_ != font) labels_.clear();
    labelFont_ = font;
    // The labels of a few periods; the oldest goes first.
    constexpr std::size_t kKept = 64;
    if (labels_.size() >= kKept) labels_.pop_front();
    QStaticText label(text);
    label.setTextFormat(Qt::PlainText);
    // Laying out now with the font makes size() right for placing the label. The painter must use
    // the same font, or the layout is done again while drawing.
    label.prepare(QTransform(), font);
    labels_.emplace_back(text, std::move(label));
    return labels_.back().second;
}

QRectF UsageChartView::barRect(std::int64_t i) const { return barRect(drawn().chart, i); }

// Takes the chart as an argument so that the paint loop does not go through drawn() for each bar.
// A 36 wide band has an inset of min(6.48, 6) = 6 and a bar 24 wide; a height of 50 with yMax 100
// gives 85.5 of the plot's 171 pixels. yMax is at least 1, and an index out of range gives an
// empty rectangle.
QRectF UsageChartView::barRect(const UsageScreenModel::Chart& chart, std::int64_t i) const {
    const auto n = static_cast<std::int64_t>(chart.slots.size());
    if (i < 0 || i >= n) return {};
    const QRectF slot = band(i, n);
    const QRectF plot = plotRect();
    const double inset = std::min(slot.width() * 0.18, 6.0);
    const double h = plot.height() * chart.heights[static_cast<std::size_t>(i)] / chart.yMax;
    return QRectF(slot.left() + inset, plot.bottom() - h, slot.width() - 2 * inset, h);
}

// Edges are rounded, not position and size, so all bars end on the same bottom row. Left 50.4 and
// right 74.6 become 50 and 75, a width of 25. QRect's corner form includes its last pixel, hence
// the - 1.
QRect UsageChartView::snapped(const QRectF& bar) {
    const int left = static_cast<int>(std::lround(bar.left()));
    const int right = static_cast<int>(std::lround(bar.right()));
    const int top = static_cast<int>(std::lround(bar.top()));
    const int bottom = static_cast<int>(std::lround(bar.bottom()));
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

// The reference points into a vector that the next call may shift or reallocate, so draw with it
// before calling again.
const QImage& UsageChartView::barEnds(const QColor& color, int width, qreal ratio) const {
    for (const BarEnds& ends : barEnds_) {
        if (ends.color == color && ends.width == width && ends.ratio == ratio) return ends.image;
    }
    // Four roles at the widths of a few periods; the oldest goes first.
    constexpr std::size_t kKept = 16;
    if (barEnds_.size() >= kKept) barEnds_.erase(barEnds_.begin());
    const int r = static_cast<int>(kCornerRadius);
    // The image has device pixels: a width of 24 at ratio 2 gives 48 by 12. Setting the ratio on
    // it lets the painter below work in logical units.
    QImage image(QSize(width, 2 * r) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(0, 0, width, 2 * r), kCornerRadius, kCornerRadius);
    // The painter must let go of the image before it is moved into the cache.
    painter.end();
    barEnds_.push_back(BarEnds{color, width, ratio, std::move(image)});
    return barEnds_.back().image;
}

void UsageChartView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor primary = palette().color(QPalette::WindowText);
    const QColor secondary = palette().color(QPalette::PlaceholderText);
    const bool isDark = dark();
    // One snapshot serves the whole paint; nothing below calls drawn() again, so the reference
    // stays good.
    const Drawn& drawn = this->drawn();
    const UsageScreenModel::Chart& chart = drawn.chart;
    const auto n = static_cast<std::int64_t>(chart.slots.size());
    const QRectF plot = plotRect();

    painter.setPen(Qt::NoPen);
    // The bars stand on whole pixels: filled without antialiasing they look the same, and the
    // raster engine fills them directly instead of through its antialiasing rasterizer.
    painter.setRenderHint(QPainter::Antialiasing, false);
    const qreal ratio = painter.device()->devicePixelRatioF();
    for (std::int64_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const QColor color = roleColor(chart.roles[at], isDark, secondary);
        // On whole pixels, so that every bar of a colour has the same rounded ends.
        const QRect bar = snapped(barRect(chart, i));
        // In a narrow widget a bar can round to no width at all.
        if (bar.isEmpty()) continue;
        if (chart.slots[at].value < 1) {
            painter.fillRect(bar, color);
        } else if (bar.height() < 2 * kCornerRadius + 1) {
            // Below 7 pixels there is no room for two ends of 3 and a middle row, so the whole
            // shape is drawn as a path.
            painter.setBrush(color);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.drawRoundedRect(QRectF(bar), kCornerRadius, kCornerRadius);
            painter.setRenderHint(QPainter::Antialiasing, false);
        } else {
            // The bar is put together from the image's upper half, a plain fill and the image's
            // lower half. Source rectangles count device pixels, targets logical ones. For top 95
            // and height 85 the fill covers rows 98 to 176 and the lower end 177 to 179.
            const QImage& ends = barEnds(color, bar.width(), ratio);
            const int r = static_cast<int>(kCornerRadius);
            const qreal device = ratio;
            painter.drawImage(QRectF(bar.left(), bar.top(), bar.width(), r), ends,
                              QRectF(0, 0, bar.width() * device, r * device));
            painter.fillRect(QRect(bar.left(), bar.top() + r, bar.width(), bar.height() - 2 * r),
                             color);
            painter.drawImage(QRectF(bar.left(), bar.bottom() + 1 - r, bar.width(), r), ends,
                              QRectF(0, r * device, bar.width() * device, r * device));
        }
    }
    painter.setRenderHint(QPainter::Antialiasing, true);
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    painter.setFont(small);
    for (std::size_t at = 0; at < chart.axisIds.size(); ++at) {
        const std::int64_t id = chart.axisIds[at];
        const QRectF slot = band(id, n);
        painter.setPen(chart.current == id ? primary : secondary);
        // Centred under the band, from the top of the label row.
        const QStaticText& label = laidOut(drawn.axisTexts[at], small);
        painter.drawStaticText(
            QPointF(slot.center().x() - label.size().width() / 2, plot.bottom() + 2), label);
    }
    if (chart.top >= 1) {
        // Whenever top is at least 1 it equals yMax, so the line lies on the plot's upper edge, y
        // = 9.
        const double y =
            plot.bottom() - plot.height() * static_cast<double>(chart.top) / chart.yMax;
        // Dashes of 4 with gaps of 4, one pixel high and centred on y: each of the two pixel
        // rows it crosses is filled with a repeating dash in the colour at the part of the row
        // it covers, which is what an antialiased dashed pen makes, without stroking the dashes
        // at each paint.
        painter.setRenderHint(QPainter::Antialiasing, false);
        // The dash pattern repeats from the brush origin, so the first dash starts at the plot's
        // left edge.
        painter.setBrushOrigin(QPointF(plot.left(), 0));
        // For y = 9 the line spans 8.5 to 9.5, so rows 8 and 9 are covered by half each. For y =
        // 9.5 row 9 is covered fully and the second row is skipped.
        const double upper = std::floor(y - 0.5);
        for (const auto& [row, cover] : {std::pair{upper, upper + 1 - (y - 0.5)},
                                         std::pair{upper + 1, y + 0.5 - (upper + 1)}}) {
            if (cover <= 0.01) continue;
            QColor ink = secondary;
            ink.setAlphaF(static_cast<float>(secondary.alphaF() * cover));
            QImage dash(8, 1, QImage::Format_ARGB32_Premultiplied);
            dash.fill(Qt::transparent);
            // The image format is premultiplied and setPixel stores the value as given, so the
            // colour is converted first.
            for (int x = 0; x < 4; ++x) dash.setPixel(x, 0, qPremultiply(ink.rgba()));
            painter.fillRect(QRectF(plot.left(), row, plot.width(), 1), QBrush(dash));
        }
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(secondary);
        // Right-aligned before the plot, centred on the line.
        const QStaticText& label = laidOut(drawn.topText, small);
        painter.drawStaticText(
            QPointF(kLeading - 4 - label.size().width(), y - label.size().height() / 2), label);
    }
    const UsageHistoryData* data = screen_->currentData();
    // The note needs an answer for this period that is empty; while loading or after a failure
    // currentData() is null and no note appears.
    if (data && data->isEmpty()) {
        const QString note = veltanText("usage.empty");
        const QFontMetricsF metrics(font());
        painter.setFont(font());
        const QSizeF size(metrics.horizontalAdvance(note) + 32, metrics.height() + 12);
        const QRectF box(plot.center().x() - size.width() / 2,
                         plot.center().y() - size.height() / 2, size.width(), size.height());
        painter.setPen(Qt::NoPen);
        QColor material = palette().color(QPalette::Base);
        material.setAlphaF(0.9F);
        painter.setBrush(material);
        painter.drawRoundedRect(box, 8, 8);
        painter.setPen(secondary);
        painter.drawText(box, Qt::AlignCenter, note);
    }
}

// The height of the click does not matter, so the label row works too. With 7 bands over 252
// pixels, x = 80 gives floor(80 / 36) = 2. A click exactly on the right edge would give n and is
// pulled back to the last bar.
void UsageChartView::mousePressEvent(QMouseEvent* event) {
    const QRectF plot = plotRect();
    const double x = event->position().x() - plot.left();
    const std::int64_t n = screen_->bucketCount();
    if (plot.width() <= 0 || n <= 0 || x < 0 || x > plot.width()) return;
    const auto i = std::min<std::int64_t>(
        n - 1, static_cast<std::int64_t>(std::floor(x / (plot.width() / static_cast<double>(n)))));
    screen_->tapSlot(i);
}

// Up increases and Down decreases in both layouts; Left and Right swap when the layout runs right
// to left. Other keys go to the base class, so they can still reach the parent.
void UsageChartView::keyPressEvent(QKeyEvent* event) {
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (event->key() == Qt::Key_Right || event->key() == Qt::Key_Up) {
        screen_->adjustSelection(!rtl || event->key() == Qt::Key_Up);
    } else if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Down) {
        screen_->adjustSelection(rtl && event->key() == Qt::Key_Left);
    } else {
        QWidget::keyPressEvent(event);
    }
}

}  // namespace dovra
