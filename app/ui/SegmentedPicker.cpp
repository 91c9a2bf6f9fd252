/*
 * Shows a row of checkable buttons of which at most one is checked, and paints them itself as one
 * framed strip. A user's toggle and setCurrent() both end in choose(), which alone changes
 * current_ and then brings the buttons' checked states into line with their signals blocked. The
 * setting_ flag tells the two ways apart, so the callback runs only for the user's choice. Until a
 * first choice current_ is -1 and no segment is checked.
 */
#include "ui/SegmentedPicker.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

namespace dovra {

namespace {

constexpr int kPadding = 12;
constexpr int kHeight = 28;

}  // namespace

SegmentedPicker::Segment::Segment(const QString& text, QWidget* parent)
    : QPushButton(text, parent) {
    setCheckable(true);
    // Qt's own exclusive grouping stays off because choose() keeps the segments exclusive.
    setAutoExclusive(false);
    setFocusPolicy(Qt::StrongFocus);
    // Return belongs to the form's fields, not to a segment.
    setAutoDefault(false);
    setAccessibleName(text);
}

// A text 40 wide gives a width of 40 + 24 = 64. A font 18 tall asks for 26 and gets the minimum of
// 28, one 24 tall gets 32.
QSize SegmentedPicker::Segment::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 2 * kPadding,
            std::max(kHeight, metrics.height() + 8)};
}

void SegmentedPicker::Segment::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& colours = palette();
    const bool chosen = isChecked();
    const QRect box = rect();
    painter.fillRect(box, colours.color(chosen ? QPalette::Highlight : QPalette::Base));
    // The frame: its own edges, with the divider between segments drawn once.
    painter.setPen(colours.color(QPalette::Mid));
    painter.drawLine(box.topLeft(), box.topRight());
    painter.drawLine(box.bottomLeft(), box.bottomRight());
    painter.drawLine(box.topRight(), box.bottomRight());
    // The row has no margins, so the leftmost segment is at x 0. Going by position instead of
    // index keeps this right when the layout runs from right to left.
    if (x() == 0) painter.drawLine(box.topLeft(), box.bottomLeft());
    if (label_.text() != text() || labelFont_ != font()) {
        label_.setTextFormat(Qt::PlainText);
        label_.setText(text());
        label_.prepare(QTransform(), font());
        labelFont_ = font();
    }
    const QSizeF size = label_.size();
    const QColor ink = !isEnabled() ? colours.color(QPalette::Disabled, QPalette::ButtonText)
                       : chosen     ? colours.color(QPalette::HighlightedText)
                                    : colours.color(QPalette::ButtonText);
    painter.setPen(ink);
    painter.setFont(font());
    painter.drawStaticText(
        QPointF((box.width() - size.width()) / 2.0, (box.height() - size.height()) / 2.0), label_);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = box.adjusted(3, 3, -3, -3);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
    }
}

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(0);
}

QPushButton* SegmentedPicker::addSegment(const QString& objectName, const QString& text,
                                         bool stretch) {
    auto* segment = new Segment(text, this);
    segment->setObjectName(objectName);
    // The index is the position in segments_ and is captured for good below, so segments may be
    // appended but not removed or reordered.
    const int index = static_cast<int>(segments_.size());
    segments_.push_back(segment);
    row_->addWidget(segment, stretch ? 1 : 0);
    // Toggled, not clicked: assistive technology's action toggles without a click, and a
    // chosen segment cannot be toggled off.
    connect(segment, &QPushButton::toggled, this, [this, index](bool on) {
        if (on) {
            choose(index);
        } else if (index == current_) {
            // The click has already unchecked the chosen segment; it is checked again with signals
            // blocked, or this would emit toggled once more.
            const QSignalBlocker quiet(segments_[index]);
            segments_[index]->setChecked(true);
        }
    });
    return segment;
}

void SegmentedPicker::setCurrent(int index) {
    setting_ = true;
    choose(index);
    setting_ = false;
}

QPushButton* SegmentedPicker::segment(int index) const {
    return index >= 0 && index < count() ? segments_[index] : nullptr;
}

// An index out of range changes nothing, so setCurrent(-1) does not clear the choice.
void SegmentedPicker::choose(int index) {
    if (index < 0 || index >= count()) return;
    const bool changed = index != current_;
    current_ = index;
    for (int i = 0; i < count(); ++i) {
        const QSignalBlocker quiet(segments_[i]);
        segments_[i]->setChecked(i == index);
        segments_[i]->update();
    }
    // Runs last, so the callback already sees the new current() and checked states and may itself
    // call setCurrent().
    if (changed && !setting_ && chosen_) chosen_(index);
}

}  // namespace dovra
