/*
 * Paints one row of the recordings list: the title with a state mark at its right, a detail line,
 * up to two snippet lines and a hairline. The model index yields a position in rows_, from which
 * paint and sizeHint both take the summary. sizeHint adds up the same paddings, spacings and font
 * heights that paint lays out, so a change to the layout must be made in both. Symbols are drawn
 * once and kept in symbols_, while the spinner is drawn anew from phase_ at each paint.
 */
#include "RecordingRowDelegate.hpp"

#include "RecordingRowText.hpp"
#include "RecordingRowsItemModel.hpp"
#include "ui/ScreenSymbol.hpp"
#include "ui/TextStyle.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace dovra {
namespace {

// Size of the snippet text relative to the base font: 13 points become 11.31.
constexpr double kFootnoteScale = 0.87;

QFont scaled(const QFont& base, double scale, bool bold) {
    QFont font = base;
    // Qt reports a point size of -1 for a font that was set in pixels, and such a font must be
    // scaled in pixels. 16 pixels at 0.87 give 13.92, rounded to 14; the lower bound of 1 is there
    // because Qt accepts only sizes above zero.
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * scale);
    } else {
        font.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * scale))));
    }
    font.setBold(bold);
    return font;
}

// The snippet over at most two lines of `width`, the second elided.
void drawSnippet(QPainter* painter, const QString& text, const QFont& font, const QRect& area) {
    const QFontMetrics metrics(font);
    // The layout serves only to find where the first line breaks. The remainder is drawn as one
    // elided string, so no further lines are created.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    // An empty text has no line to create.
    if (!first.isValid()) {
        layout.endLayout();
        return;
    }
    // The width has to be set before the length is read, since it decides how many characters fit.
    first.setLineWidth(area.width());
    const int firstLength = first.textLength();
    layout.endLayout();
    painter->setFont(font);
    const QString head = text.left(firstLength);
    painter->drawText(QRect(area.left(), area.top(), area.width(), metrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, head.trimmed());
    // Everything fitted on the first line.
    if (firstLength >= text.size()) return;
    // The space at the break is trimmed off before eliding, so it neither indents the second line
    // nor uses up width.
    const QString rest =
        metrics.elidedText(text.mid(firstLength).trimmed(), Qt::ElideRight, area.width());
    painter->drawText(
        QRect(area.left(), area.top() + metrics.height(), area.width(), metrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, rest);
}

// Estimates the line count from the unwrapped width: a text 250 pixels wide gives 2 in a width of
// 200 and 1 in a width of 300. A longer text also gives 2, because drawSnippet elides the second
// line.
int snippetLines(const QString& text, const QFont& font, int width) {
    if (text.isEmpty()) return 0;
    return QFontMetrics(font).horizontalAdvance(text) > width ? 2 : 1;
}

}  // namespace

// The view becomes the QObject parent and so deletes the delegate with itself.
RecordingRowDelegate::RecordingRowDelegate(const RecordingRowsItemModel& rows,
                                           QAbstractItemView* view)
    : QStyledItemDelegate(view), rows_(rows), view_(view) {}

QFont RecordingRowDelegate::headlineFont(const QFont& base) {
    return scaled(base, textstyle::kHeadlineScale, true);
}
QFont RecordingRowDelegate::captionFont(const QFont& base) {
    return scaled(base, textstyle::kCaptionScale, false);
}
QFont RecordingRowDelegate::footnoteFont(const QFont& base) {
    return scaled(base, kFootnoteScale, false);
}

const QPixmap& RecordingRowDelegate::symbol(const std::string& name, const QColor& color,
                                            double ratio) const {
    // The key holds everything that changes the pixels, as in "doc.text|#ff000000|2.000000". The
    // colour includes its alpha, and the ratio keeps screens of different density apart.
    const std::string key =
        name + "|" + color.name(QColor::HexArgb).toStdString() + "|" + std::to_string(ratio);
    auto found = symbols_.find(key);
    if (found == symbols_.end()) {
        found = symbols_.emplace(key, ScreenSymbol::drawn(name, kMarkSize, color, ratio)).first;
    }
    return found->second;
}

void RecordingRowDelegate::paintSpinner(QPainter* painter, const QRect& area,
                                        const QColor& color) const {
    // Saved and restored so that the antialiasing and the round pen do not carry over to the rest
    // of the row.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(area).center();
    const double outer = area.width() / 2.0;
    const double inner = outer * 0.45;
    for (int spoke = 0; spoke < 12; ++spoke) {
        QColor shade = color;
        // The spoke at the phase is darkest; the ones behind it fade.
        const int behind = (phase_ - spoke + 12) % 12;
        // The lower bound takes effect only for the last spoke, 11 behind, which would otherwise
        // drop to about 0.08.
        shade.setAlphaF(std::max(0.15, 1.0 - behind / 12.0));
        QPen pen(shade, std::max(1.5, outer / 4.5), Qt::SolidLine, Qt::RoundCap);
        painter->setPen(pen);
        // Spokes are 30 degrees apart. With y growing downwards, the sine for x and the negated
        // cosine for y put spoke 0 at the top and the others clockwise after it.
        const double angle = spoke * M_PI / 6.0;
        painter->drawLine(centre + QPointF(std::sin(angle) * inner, -std::cos(angle) * inner),
                          centre + QPointF(std::sin(angle) * outer, -std::cos(angle) * outer));
    }
    painter->restore();
}

void RecordingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const int at = index.data(RecordingRowsItemModel::kSummaryRole).toInt();
    // A position outside the current rows paints nothing.
    if (at < 0 || at >= static_cast<int>(rows_.rows().size())) return;
    const RecordingSummary& row = rows_.rows()[static_cast<std::size_t>(at)];

    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    // initStyleOption fills in the model's text and icon. Both are emptied because this method
    // draws its own content, and the style supplies just the panel with its selection.
    panel.text.clear();
    panel.icon = QIcon();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    const QColor text = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    const QColor secondary = selected ? palette.color(QPalette::HighlightedText)
                                      : palette.color(QPalette::PlaceholderText);
    // Symbols are drawn at the device's pixel ratio to stay sharp on dense screens.
    const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;

    painter->save();
    // Each side is inset by twice the padding, four in all, which is the amount sizeHint takes off
    // the width.
    const QRect content = option.rect.adjusted(kPadding * 2, kPadding, -kPadding * 2, -kPadding);
    const QFont headline = headlineFont(option.font);
    const QFont caption = captionFont(option.font);
    const QFont footnote = footnoteFont(option.font);
    const QFontMetrics headlineMetrics(headline);
    const QFontMetrics captionMetrics(caption);
    // The title line is never lower than the mark, even with a small font.
    const int titleHeight = std::max(headlineMetrics.height(), kMarkSize);

    // The mark first: the title takes what is left.
    const RecordingRowText::Mark mark = RecordingRowText::markOf(row);
    int markWidth = 0;
    const QRect titleLine(content.left(), content.top(), content.width(), titleHeight);
    switch (mark) {
        case RecordingRowText::Mark::interrupted: {
            const QColor orange = textstyle::warningColor();
            const QString label = QString::fromStdString(RecordingRowText::markLabel(mark));
            const int labelWidth = captionMetrics.horizontalAdvance(label);
            markWidth = kMarkSize + 4 + labelWidth;
            // QRect::right() is the last pixel inside, hence the 1. In a line from 0 to 199, a
            // mark 60 wide starts at 140 and ends at 199.
            const int left = titleLine.right() - markWidth + 1;
            const QRect icon(left, titleLine.center().y() - kMarkSize / 2, kMarkSize, kMarkSize);
            painter->drawPixmap(icon, symbol("exclamationmark.arrow.circlepath", orange, ratio));
            painter->setFont(caption);
            painter->setPen(orange);
            // The last icon pixel plus 5 leaves the 4 free pixels that markWidth counts between
            // icon and label.
            painter->drawText(QRect(icon.right() + 5, titleLine.top(), labelWidth, titleHeight),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, label);
            break;
        }
        case RecordingRowText::Mark::processing: {
            markWidth = kMarkSize;
            const QRect area(titleLine.right() - kMarkSize + 1,
                             titleLine.center().y() - kMarkSize / 2, kMarkSize, kMarkSize);
            paintSpinner(painter, area, secondary);
            break;
        }
        case RecordingRowText::Mark::minutes:
        case RecordingRowText::Mark::noAudio: {
            markWidth = kMarkSize;
            const QRect area(titleLine.right() - kMarkSize + 1,
                             titleLine.center().y() - kMarkSize / 2, kMarkSize, kMarkSize);
            const char* name =
                mark == RecordingRowText::Mark::minutes ? "doc.text" : "speaker.slash";
            painter->drawPixmap(area, symbol(name, secondary, ratio));
            break;
        }
        case RecordingRowText::Mark::none:
            break;
    }
    // The title gives up the mark's width and a gap of 8 pixels; without a mark it has the whole
    // line.
    const int titleWidth = titleLine.width() - (markWidth > 0 ? markWidth + 8 : 0);
    painter->setFont(headline);
    painter->setPen(text);
    painter->drawText(
        QRect(titleLine.left(), titleLine.top(), titleWidth, titleHeight),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        headlineMetrics.elidedText(QString::fromStdString(row.title), Qt::ElideRight, titleWidth));

    // One past the last pixel of the title line, then the spacing.
    int top = titleLine.bottom() + 1 + kSpacing;
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(QRect(content.left(), top, content.width(), captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      captionMetrics.elidedText(rows_.detail(at), Qt::ElideRight, content.width()));
    top += captionMetrics.height() + kSpacing;
    if (!row.snippet.empty()) {
        // Only the left, top and width of this area matter to drawSnippet, which takes the line
        // heights from the font.
        drawSnippet(painter, QString::fromStdString(row.snippet), footnote,
                    QRect(content.left(), top, content.width(), content.bottom() - top + 1));
    }

    // A hairline between rows.
    QColor line = palette.color(QPalette::Mid);
    line.setAlphaF(0.35);
    painter->setPen(line);
    // The line lies on the row's last pixel row, in the bottom padding. It starts level with the
    // text and runs to the right edge.
    painter->drawLine(option.rect.left() + kPadding * 2, option.rect.bottom(), option.rect.right(),
                      option.rect.bottom());
    painter->restore();
}

QSize RecordingRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    const int at = index.data(RecordingRowsItemModel::kSummaryRole).toInt();
    // The number of snippet lines depends on the width available to the row, so the viewport is
    // measured; the option stands in when there is no view.
    const QFont& base = view_ ? view_->font() : option.font;
    const int width = (view_ ? view_->viewport()->width() : option.rect.width()) - kPadding * 4;
    // The part every row has: padding above and below, the title line, one spacing and the detail
    // line.
    int height = kPadding * 2 + std::max(QFontMetrics(headlineFont(base)).height(), kMarkSize) +
                 kSpacing + QFontMetrics(captionFont(base)).height();
    if (at >= 0 && at < static_cast<int>(rows_.rows().size())) {
        const std::string& snippet = rows_.rows()[static_cast<std::size_t>(at)].snippet;
        const QFont footnote = footnoteFont(base);
        const int lines = snippetLines(QString::fromStdString(snippet), footnote, width);
        // The extra spacing comes only with a snippet, so rows without one stay lower.
        if (lines > 0) height += kSpacing + lines * QFontMetrics(footnote).height();
    }
    // A viewport narrower than the paddings would give a negative width, which is raised to 0.
    return {std::max(width, 0), height};
}

}  // namespace dovra
