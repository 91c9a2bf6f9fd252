/*
 * Lays out, measures and paints a widget made of short text lines, dots and coloured strips, and
 * offers its named pieces to accessibility as children. arranged() places the lines for one width
 * and keeps the result; the size hints, painting, hit testing and setLines() all read it, so they
 * agree with each other. The caches depend on one another: placed texts point into fonts_, and
 * strips and dots refer to lines_ by index, so whatever changes a source must also drop what was
 * built from it. A reference returned by arranged() holds until arranged_ is cleared or a width
 * not yet kept is asked for.
 */
#include "usagestats/UsageSectionView.hpp"

#include "usagestats/PaintedElementsAccessible.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace dovra {
namespace {

// One line of a section to accessibility: its text, where it stands.
class LineAccessible final : public PaintedElement<UsageSectionView> {
public:
    LineAccessible(UsageSectionView* section, int index) : PaintedElement(section), index_(index) {}

    QString text(QAccessible::Text t) const override {
        // The element is looked up afresh on each query, so the name follows the lines shown now;
        // roles other than Name get an empty string.
        const auto element = this->element();
        return element && t == QAccessible::Name ? element->name : QString();
    }
    QRect rect() const override {
        const auto element = this->element();
        if (!element) return {};
        // Elements are in widget coordinates while accessibility works in screen coordinates. Only
        // the corner is mapped; the size carries over.
        return QRect(widget_->mapToGlobal(element->rect.topLeft()), element->rect.size());
    }
    QAccessible::Role role() const override {
        const auto element = this->element();
        return element && element->heading ? QAccessible::Heading : QAccessible::StaticText;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = !widget_ || !widget_->isVisible();
        return state;
    }

private:
    // Identity here is the index alone. After setLines() with fewer lines an index can lie past
    // the end, and after the widget is gone there is nothing to ask; both give nullopt, which the
    // callers turn into an empty text or rectangle.
    std::optional<UsageSectionView::Element> element() const {
        if (!widget_) return std::nullopt;
        std::vector<UsageSectionView::Element> elements = widget_->elements();
        if (index_ >= static_cast<int>(elements.size())) return std::nullopt;
        return std::move(elements[static_cast<std::size_t>(index_)]);
    }

    int index_;
};

// The section: a group of its lines.
class SectionAccessible final : public PaintedElementsAccessible {
public:
    explicit SectionAccessible(UsageSectionView* section)
        : PaintedElementsAccessible(section, QAccessible::Grouping), section_(section) {}

    // x and y are screen coordinates, as are the rectangles from LineAccessible::rect(). A point
    // in a gap between lines, or over a strip, which has no element, gives nullptr.
    QAccessibleInterface* childAt(int x, int y) const override {
        for (QAccessibleInterface* line : elements()) {
            if (line->rect().contains(x, y)) return line;
        }
        return nullptr;
    }

private:
    std::size_t elementCount() const override { return section_->elements().size(); }
    QAccessibleInterface* makeElement(int index) const override {
        return new LineAccessible(section_, index);
    }

    UsageSectionView* section_;
};

// Qt offers each object it needs an interface for to the installed factories; nullptr for other
// classes leaves them to the other factories.
QAccessibleInterface* sectionFactory(const QString&, QObject* object) {
    if (auto* section = dynamic_cast<UsageSectionView*>(object)) {
        return new SectionAccessible(section);
    }
    return nullptr;
}

}  // namespace

// The kind stays at its default, stack. A non-empty name is what makes the line an accessibility
// element; arranged() adds none for an empty one.
UsageSectionView::Line UsageSectionView::Line::stack(Cell cell, int gap, QString name,
                                                     bool heading) {
    Line line;
    line.cells.push_back(std::move(cell));
    line.gap = gap;
    line.name = std::move(name);
    line.heading = heading;
    return line;
}

// The order matters: arranged() takes cells[0] as the leading cell and cells[1] as the trailing
// one. An invalid dot colour means no dot and no indent for it.
UsageSectionView::Line UsageSectionView::Line::pair(QColor dot, Cell leading, Cell trailing,
                                                    int gap, QString name) {
    Line line;
    line.kind = Kind::pair;
    line.cells.push_back(std::move(leading));
    line.cells.push_back(std::move(trailing));
    line.dot = dot;
    line.gap = gap;
    line.name = std::move(name);
    return line;
}

// No name is set, so the strip is painted but is not an accessibility element.
UsageSectionView::Line UsageSectionView::Line::strip(std::vector<UsageCount> counts,
                                                     std::vector<QColor> colors, QColor track,
                                                     int gap) {
    Line line;
    line.kind = Kind::strip;
    line.counts = std::move(counts);
    line.colors = std::move(colors);
    line.track = track;
    line.gap = gap;
    return line;
}

// The line itself stays unnamed, because arranged() adds one element for each cell under the
// cell's own name.
UsageSectionView::Line UsageSectionView::Line::columns(std::vector<Cell> cells, int gap) {
    Line line;
    line.kind = Kind::columns;
    line.cells = std::move(cells);
    line.gap = gap;
    return line;
}

UsageSectionView::UsageSectionView(QWidget* parent) : QWidget(parent) {
    // The function-local static installs the factory once for the process, with the first section
    // made, however many sections follow.
    static const bool installed = [] {
        QAccessible::installFactory(sectionFactory);
        return true;
    }();
    (void)installed;
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout would not ask heightForWidth(), and wrapped texts would not get
    // the height they need at a given width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void UsageSectionView::setLines(std::vector<Line> lines) {
    if (lines == lines_) return;
    // The old lines are measured before they are replaced. The sizes and names are copied out
    // because `old` refers into arranged_, which is cleared below.
    const Arrangement& old = arranged(width());
    const QSize before(old.minimumWidth, old.height);
    std::vector<QString> names;
    for (const Element& element : old.elements) names.push_back(element.name);
    lines_ = std::move(lines);
    // Must follow the change of lines_: kept arrangements hold line indexes and strip images of
    // the old lines. prepared_ stays, so texts whose words and font are unchanged are not laid out
    // again.
    arranged_.clear();
    const Arrangement& now = arranged(width());
    // Only a new height moves what stands around, or a new least width where it is more than
    // the width there is: the page is laid out again only then (a new number in the totals
    // changes the least width at each answer).
    if (now.height != before.height() || (now.minimumWidth != reportedMinimum_ &&
                                          std::max(now.minimumWidth, before.width()) > width())) {
        // For example at width 200, with the height unchanged and 150 last reported: a least width
        // going from 150 to 180 asks for nothing, as both fit, while one going to 220 does. One
        // falling from 220 to 150 with 220 last reported does too, since the old value was more
        // than the width.
        updateGeometry();
    }
    update();
    if (QAccessible::isActive()) {
        for (std::size_t i = 0; i < now.elements.size(); ++i) {
            // Only an element that is new or has another name is announced. The child number sent
            // is the position in the elements, the same index LineAccessible uses.
            if (i < names.size() && names[i] == now.elements[i].name) continue;
            QAccessibleEvent event(this, QAccessible::NameChanged);
            event.setChild(static_cast<int>(i));
            QAccessible::updateAccessibility(&event);
        }
    }
}

std::vector<UsageSectionView::Element> UsageSectionView::elements() const {
    std::vector<Element> placed = arranged(width()).elements;
    const int down = top();
    // Arrangements start at y = 0, so the centring offset is added here, as paintEvent() adds it
    // by translating the painter.
    for (Element& element : placed) element.rect.translate(0, down);
    return placed;
}

// With a height of 40 and lines needing 30, the lines start at 5. In a widget shorter than its
// lines the result is 0, so the first line stays visible and the end is cut off.
int UsageSectionView::top() const { return std::max(0, (height() - arranged(width()).height) / 2); }

int UsageSectionView::heightForWidth(int width) const {
    // As wide as every text on one line or wider, nothing wraps and the height is the same at
    // every width: an arrangement at any such width answers.
    for (const Arrangement& kept : arranged_) {
        if (kept.width == width ||
            (width >= kept.naturalWidth && kept.width >= kept.naturalWidth)) {
            return kept.height;
        }
    }
    return arranged(width).height;
}

QSize UsageSectionView::sizeHint() const {
    // As wide as each text on one line: a layout asks the height for its hint's width, which
    // then lays out no text anew.
    const Arrangement& now = arranged(width());
    // The natural width is rounded up: at 239 pixels a wrapping text 239.4 wide would break onto a
    // second line.
    return {std::max({now.minimumWidth, static_cast<int>(std::ceil(now.naturalWidth)), 1}),
            now.height};
}

QSize UsageSectionView::minimumSizeHint() const {
    const Arrangement& now = arranged(width());
    // Remembered because setLines() and resizeEvent() compare against what the layout was last
    // told, and so do not ask for a new layout pass over a value it already has.
    reportedMinimum_ = now.minimumWidth;
    return {std::max(now.minimumWidth, 1), now.height};
}

void UsageSectionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Made narrower than its texts by a least width reported before they changed: report it
    // again.
    const int least = arranged(width()).minimumWidth;
    if (least > width() && least != reportedMinimum_) updateGeometry();
}

// The three caches go together. Placed texts in arranged_ and prepared_ hold pointers into fonts_,
// so clearing the fonts alone would leave them dangling. Dot images and the capsule stay, as they
// depend on colour, pixel ratio and size but not on the font.
void UsageSectionView::forget() {
    arranged_.clear();
    prepared_.clear();
    fonts_.clear();
    updateGeometry();
    update();
}

void UsageSectionView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        forget();
    } else if (event->type() == QEvent::PaletteChange) {
        // The tones' colours are placed with the texts; the sizes stay.
        arranged_.clear();
        update();
    }
}

// Finds or makes the widget's font at the text's scale and weight. Its address serves as the
// font's identity in arranged() and paintEvent(), which works because a deque does not move its
// entries when one is added at the end. With a 12 point widget font, a scale of 0.75 gives 9
// points.
const UsageSectionView::Font& UsageSectionView::fontOf(const Text& text) const {
    for (const Font& known : fonts_) {
        if (known.scale == text.scale && known.bold == text.bold) return known;
    }
    QFont made = font();
    if (text.scale != 1) made.setPointSizeF(made.pointSizeF() * text.scale);
    made.setBold(text.bold);
    fonts_.push_back(Font{text.scale, text.bold, made, QFontMetrics(made).height()});
    return fonts_.back();
}

// A valid colour of the text's own wins over its tone. The result is stored in the placed text,
// which is why a palette change has to drop the arrangements.
QColor UsageSectionView::colorOf(const Text& text) const {
    if (text.color.isValid()) return text.color;
    return palette().color(text.tone == Tone::secondary ? QPalette::PlaceholderText
                                                        : QPalette::WindowText);
}

// Places the lines from top to bottom at `width`, left to right first, and mirrors the result at
// the end if needed. The heights, least width, natural width and element rectangles come out of
// the same pass. It is const but fills mutable caches, and adding a new width can move or drop the
// arrangements already handed out by reference.
const UsageSectionView::Arrangement& UsageSectionView::arranged(int width) const {
    for (const Arrangement& kept : arranged_) {
        if (kept.width == width) return kept;
    }
    Arrangement made;
    made.width = width;
    // Texts prepared during this call. They are searched along with prepared_, so a text measured
    // for a row's height and then placed is laid out once.
    std::vector<Placed> kept;
    const int horizontal =
        std::max(0, style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, this));

    // A text in its font, laid out once: reused while its words, font and width stay.
    const auto prepare = [&](const Text& text, double available) -> Placed {
        const Font& font = fontOf(text);
        const auto find = [&](double textWidth) -> std::optional<Placed> {
            for (const std::vector<Placed>* list : {&kept, &prepared_}) {
                for (const Placed& placed : *list) {
                    // The width is compared exactly: it is either -1 or the very value a text was
                    // wrapped at. Colour is not part of the match.
                    if (placed.textWidth == textWidth && placed.font == &font &&
                        placed.words == text.text) {
                        return placed;
                    }
                }
            }
            return std::nullopt;
        };
        const auto make = [&](double textWidth) {
            if (std::optional<Placed> found = find(textWidth)) return *found;
            Placed placed;
            placed.text.setTextFormat(Qt::PlainText);
            placed.text.setText(text.text);
            placed.text.setTextWidth(textWidth);
            placed.text.prepare(QTransform(), font.font);
            placed.font = &font;
            placed.words = text.text;
            placed.textWidth = textWidth;
            placed.natural = placed.text.size().width();
            return placed;
        };
        // Laid out on one line first, to learn its natural width. It is wrapped only if it may
        // wrap, is too wide and there is some room; with no room it stays on one line.
        Placed placed = make(-1);
        if (text.wraps && placed.natural > available && available > 0) {
            const double natural = placed.natural;
            placed = make(available);
            // The wrapped layout would report its wrapped width as natural. The one-line width is
            // put back because naturalWidth, and through it sizeHint() and the shortcut in
            // heightForWidth(), rely on it.
            placed.natural = natural;
        }
        placed.lineHeight = font.lineHeight;
        // Set on each use, since a text found in the cache may carry the colour of another text
        // with the same words or of an earlier palette.
        placed.color = colorOf(text);
        kept.push_back(placed);
        return placed;
    };
    const auto heightOf = [&](const Placed& placed) {
        // One line as tall as a label of its font makes it, more when it wraps.
        return std::max(placed.lineHeight,
                        static_cast<int>(std::ceil(placed.text.size().height())));
    };
    // A cell's texts at (x, y) within `available`, to the right of x or ending at x + available
    // when `trailing`; returns its size.
    // The cell's width with each text on one line goes to `natural`.
    double natural = 0;
    // `natural` is overwritten by each call, so a caller must read it before placing the next
    // cell. A rowHeight of 0 means the cell is not centred vertically.
    const auto placeCell = [&](const Cell& cell, double x, int y, double available, bool trailing,
                               int rowHeight) -> QSize {
        int height = 0;
        double widest = 0;
        natural = 0;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < cell.texts.size(); ++i) {
            if (i > 0) height += cell.spacing;
            Placed placed = prepare(cell.texts[i], available);
            const int h = heightOf(placed);
            const double w = placed.text.size().width();
            widest = std::max(widest, w);
            natural = std::max(natural, placed.natural);
            // On a whole pixel, as a label sized to its text stands.
            placed.at =
                QPointF(trailing ? std::floor(x + available - std::ceil(w)) : x, y + height);
            made.texts.push_back(std::move(placed));
            at.push_back(made.texts.size() - 1);
            height += h;
            // A wrapping text can give way to a narrower widget, so only texts that cannot wrap
            // hold up the least width.
            if (!cell.texts[i].wraps)
                made.minimumWidth = std::max(made.minimumWidth, static_cast<int>(std::ceil(w)));
        }
        // Centred in the line's height, as a label in a row is.
        const int shift = rowHeight > height ? (rowHeight - height) / 2 : 0;
        // Indexes are used rather than references, because made.texts may move its entries while
        // it grows. A cell 17 high in a row of 24 moves down by 3.
        for (std::size_t i : at) made.texts[i].at.ry() += shift;
        return QSize(static_cast<int>(std::ceil(widest)), height);
    };

    int y = 0;
    for (std::size_t index = 0; index < lines_.size(); ++index) {
        const Line& line = lines_[index];
        // The first line's gap counts too, as space above it.
        y += line.gap;
        int height = 0;
        QRect bounds;
        switch (line.kind) {
            case Line::Kind::stack: {
                if (line.cells.empty()) break;
                const std::size_t first = made.texts.size();
                height = placeCell(line.cells.front(), 0, y, width, false, 0).height();
                made.naturalWidth = std::max(made.naturalWidth, natural);
                if (line.centered) {
                    for (std::size_t i = first; i < made.texts.size(); ++i) {
                        Placed& placed = made.texts[i];
                        // Replaces the x from placeCell() and leaves y. It uses each text's own
                        // width, so texts of different lengths in one cell are centred separately.
                        placed.at.setX(std::floor((width - placed.text.size().width()) / 2));
                    }
                }
                bounds = QRect(0, y, width, height);
                break;
            }
            case Line::Kind::pair: {
                // The line's height first: the texts and the dot are centred in it.
                int rowHeight = line.dot.isValid() ? kDot : 0;
                for (const Cell& cell : line.cells) {
                    int h = 0;
                    for (std::size_t i = 0; i < cell.texts.size(); ++i) {
                        if (i > 0) h += cell.spacing;
                        // Measuring here costs no second layout when the text is placed at the
                        // same width or on one line: prepare() finds it in `kept`.
                        h += heightOf(prepare(cell.texts[i], width));
                    }
                    rowHeight = std::max(rowHeight, h);
                }
                double x = 0;
                if (line.dot.isValid()) {
                    made.dots.push_back(
                        Shape{QRectF(0, y + (rowHeight - kDot) / 2, kDot, kDot), index, {}});
                    x = kDot + kDotSpacing;
                }
                double trailingWidth = 0;
                double trailingNatural = 0;
                if (line.cells.size() > 1) {
                    // The trailing cell goes first, because its width decides how much room the
                    // leading one has.
                    trailingWidth =
                        placeCell(line.cells[1], x, y, width - x, true, rowHeight).width();
                    trailingNatural = natural;
                }
                if (!line.cells.empty()) {
                    // At width 300 with a dot, a trailing text 60 wide and a spacing of 6, x is 20
                    // and the leading cell gets 300 - 20 - 60 - 6 = 214. The result is held at 0
                    // when the trailing cell takes everything.
                    const double room = std::max(0.0, width - x - trailingWidth - horizontal);
                    const QSize leading = placeCell(line.cells[0], x, y, room, false, rowHeight);
                    made.minimumWidth = std::max(
                        made.minimumWidth,
                        static_cast<int>(x + leading.width() + horizontal + trailingWidth));
                    made.naturalWidth =
                        std::max(made.naturalWidth, x + natural + horizontal + trailingNatural);
                }
                height = rowHeight;
                bounds = QRect(0, y, width, height);
                break;
            }
            case Line::Kind::strip:
                height = kStripHeight;
                made.strips.push_back(Shape{QRectF(0, y, width, height), index, {}});
                bounds = QRect(0, y, width, height);
                break;
            case Line::Kind::columns: {
                const auto n = static_cast<int>(line.cells.size());
                // Leaves before the division by n below.
                if (n == 0) break;
                // At width 320 with a spacing of 10, three columns are each (320 - 20) / 3 = 100
                // wide and start at 0, 110 and 220.
                const double each = (width - horizontal * (n - 1)) / static_cast<double>(n);
                double widest = 0;
                for (int i = 0; i < n; ++i) {
                    const double x = i * (each + horizontal);
                    const QSize size =
                        placeCell(line.cells[static_cast<std::size_t>(i)], x, y, each, false, 0);
                    height = std::max(height, size.height());
                    widest = std::max(widest, natural);
                    made.elements.push_back(
                        Element{line.cells[static_cast<std::size_t>(i)].name,
                                QRect(static_cast<int>(x), y, static_cast<int>(each), 0), false});
                }
                made.naturalWidth = std::max(made.naturalWidth, widest * n + horizontal * (n - 1));
                // The row's height is known only after its tallest cell, so the n elements just
                // added, pushed with height 0, get it now.
                for (std::size_t i = made.elements.size() - static_cast<std::size_t>(n);
                     i < made.elements.size(); ++i) {
                    made.elements[i].rect.setHeight(height);
                }
                break;
            }
        }
        // The order of adding here is the child order accessibility sees.
        if (!line.name.isEmpty()) made.elements.push_back(Element{line.name, bounds, line.heading});
        y += height;
    }
    made.height = y;

    // Right to left: the same places, mirrored.
    if (layoutDirection() == Qt::RightToLeft) {
        for (Placed& placed : made.texts) {
            // A text at 20 and 50 wide in a width of 300 moves to 230. Strips are not moved, since
            // they span the whole width; stripImage() reverses their shares instead.
            placed.at.setX(width - placed.at.x() - placed.text.size().width());
        }
        for (Shape& dot : made.dots) dot.rect.moveLeft(width - dot.rect.right());
        for (Element& element : made.elements) {
            // QRect::right() is one less than left plus width, so the sum is written out; the dots
            // are QRectF, whose right() is the true edge.
            element.rect.moveLeft(width - element.rect.left() - element.rect.width());
        }
    }
    // Replaces the previous set, so the cache does not grow with old words. It has to come before
    // `made` is moved from.
    prepared_ = made.texts;
    // The layout asks for a few widths (the least, the one it gives) besides the one shown.
    constexpr std::size_t kWidths = 3;
    // The oldest arrangement makes way, whichever width it was for. A reference to any kept
    // arrangement must not be used after this.
    if (arranged_.size() >= kWidths) arranged_.erase(arranged_.begin());
    arranged_.push_back(std::move(made));
    return arranged_.back();
}

const QImage& UsageSectionView::dotImage(const QColor& color, qreal ratio) const {
    for (const auto& [known, image] : dots_) {
        if (known == color && image.devicePixelRatio() == ratio) return image;
    }
    // The palette's few colours, in one or two schemes.
    if (dots_.size() >= 16) dots_.pop_front();
    // Sized in device pixels: at a ratio of 2 the 10 unit dot is a 20 by 20 image. Setting the
    // ratio on the image lets the painting below use the widget's units.
    QImage image(QSize(kDot, kDot) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, kDot, kDot));
    painter.end();
    dots_.emplace_back(color, std::move(image));
    return dots_.back().second;
}

QImage UsageSectionView::stripImage(const Line& line, double width, qreal ratio) const {
    // The shares on the track, then cut to the capsule by its shape drawn once for the width:
    // clipping to a rounded path at each paint cost more than the rest of the strip.
    QImage image(QSize(static_cast<int>(std::ceil(width)), kStripHeight) * ratio,
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    // The track fills the whole strip first, so it shows wherever the shares leave the width
    // uncovered.
    image.fill(line.track);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const std::vector<double> widths = UsageScreenModel::stripWidths(line.counts, width);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    double x = 0;
    for (std::size_t i = 0; i < widths.size() && i < line.colors.size(); ++i) {
        // Right to left, the first share ends at the right edge and the later ones follow towards
        // the left.
        const double left = rtl ? width - x - widths[i] : x;
        painter.fillRect(QRectF(left, 0, widths[i], kStripHeight), line.colors[i]);
        x += widths[i];
    }
    // One capsule serves all strips of the same pixel size and ratio, and is drawn again when
    // either changes.
    if (capsule_.isNull() || capsule_.devicePixelRatio() != ratio ||
        capsule_.size() != image.size()) {
        capsule_ = QImage(image.size(), QImage::Format_ARGB32_Premultiplied);
        capsule_.setDevicePixelRatio(ratio);
        capsule_.fill(Qt::transparent);
        QPainter shape(&capsule_);
        shape.setRenderHint(QPainter::Antialiasing);
        shape.setPen(Qt::NoPen);
        shape.setBrush(Qt::black);
        shape.drawRoundedRect(QRectF(0, 0, width, kStripHeight), kStripHeight / 2.0,
                              kStripHeight / 2.0);
    }
    // Only the round ends are cut: between them the capsule is whole.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    // The radius is 6, so 7 at each end covers the curve: at width 300 that is 0 to 7 and 293 to
    // 300. In a strip 10 wide each end takes 5, so the two meet without cutting the same pixels
    // twice.
    const double end = std::min(width / 2, kStripHeight / 2.0 + 1);
    for (const double left : {0.0, width - end}) {
        const QRectF part(left, 0, end, kStripHeight);
        // The target is in the strip's units, but the source rectangle is in the capsule's pixels,
        // hence the factor.
        painter.drawImage(part, capsule_, QRectF(part.topLeft() * ratio, part.size() * ratio));
    }
    painter.end();
    return image;
}

void UsageSectionView::paintEvent(QPaintEvent*) {
    const Arrangement& now = arranged(width());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(0, top());
    const qreal ratio = painter.device()->devicePixelRatioF();
    for (const Shape& strip : now.strips) {
        // Drawn at the first paint and kept in the arrangement, so layouts made only to answer a
        // size question draw no strip. A move to a screen with another ratio draws it again.
        if (strip.image.isNull() || strip.image.devicePixelRatio() != ratio) {
            strip.image = stripImage(lines_[strip.line], strip.rect.width(), ratio);
        }
        painter.drawImage(strip.rect.topLeft(), strip.image);
    }
    for (const Shape& dot : now.dots) {
        painter.drawImage(dot.rect, dotImage(lines_[dot.line].dot, ratio));
    }
    // A font at a time: setting the painter's font costs more than drawing a short text.
    for (const Font& font : fonts_) {
        bool set = false;
        QColor pen;
        for (const Placed& placed : now.texts) {
            // Compares addresses, which is valid because the texts and fonts_ are dropped together
            // in forget().
            if (placed.font != &font) continue;
            if (!set) painter.setFont(font.font);
            set = true;
            // The pen starts out invalid for each font, so the first text sets it; after that it
            // is set only when the colour changes.
            if (placed.color != pen || !pen.isValid()) painter.setPen(placed.color);
            pen = placed.color;
            painter.drawStaticText(placed.at, placed.text);
        }
    }
}

}  // namespace dovra
