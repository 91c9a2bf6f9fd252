/*
 * Wraps a text at a given width and elides the last line allowed. The height reported to the
 * layout and the painted lines both come from shownLines, so they agree at the same width. No
 * laid-out lines are kept between calls, so the next call works with the current font.
 */
#include "ui/ClampedText.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace dovra {

// A maxLines below 1 becomes 1, so the index of the last line in shownLines is never negative.
ClampedText::ClampedText(const QString& text, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), maxLines_(std::max(1, maxLines)) {
    setAccessibleName(text);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList ClampedText::shownLines(int width) const {
    QStringList lines;
    if (width <= 0 || text_.isEmpty()) return lines;
    // Line breaks in the text count as spaces: the entry is shown as one paragraph.
    QString flat = text_;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(flat, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width decides how many characters the line takes, so it is set before textLength is
        // read and before the next createLine.
        line.setLineWidth(width);
        if (lines.size() == maxLines_ - 1) {
            // The last line shown takes the rest, elided to the width.
            const QString rest = flat.mid(line.textStart());
            lines.push_back(QFontMetrics(font()).elidedText(rest.trimmed(), Qt::ElideRight, width));
            break;
        }
        lines.push_back(flat.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

int ClampedText::heightForWidth(int width) const {
    // An empty text or a width of 0 gives no lines but still takes the height of one.
    const auto shown = std::max<qsizetype>(1, shownLines(width).size());
    return static_cast<int>(shown) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedText::sizeHint() const {
    const QFontMetrics metrics(font());
    // A short text asks for its own width; a long one asks for 320 and the height its wrapped
    // lines need there.
    const int width = std::min(metrics.horizontalAdvance(text_), 320);
    return {width, heightForWidth(std::max(width, 1))};
}

QSize ClampedText::minimumSizeHint() const { return {0, QFontMetrics(font()).lineSpacing()}; }

void ClampedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    // drawText places the baseline, so the first line sits one ascent below the top edge.
    int y = metrics.ascent();
    for (const QString& line : shownLines(width())) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}

}  // namespace dovra
