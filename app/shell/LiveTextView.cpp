/*
 * Shows replaceable plain text on a transparent background, with the colour telling raw text from
 * finished text. setLiveText updates colour and text separately, so a change of one does not redo
 * the other. After new text it puts the scroll bar at the new end or back where the reader had it.
 */
#include "shell/LiveTextView.hpp"

#include <QFont>
#include <QPalette>
#include <QScrollBar>

namespace dovra {

LiveTextView::LiveTextView(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAcceptRichText(false);
    // The panel never takes the keyboard; selecting with the mouse still works.
    setFocusPolicy(Qt::NoFocus);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; }"));
    QFont f = font();
    f.setPixelSize(14);
    setFont(f);
    document()->setDocumentMargin(0);
    setViewportMargins(0, 4, 0, 4);
}

void LiveTextView::setLiveText(const std::string& text, bool raw) {
    // rawSet_ makes the first call apply a colour even when raw equals the default false.
    if (!rawSet_ || raw != raw_) {
        rawSet_ = true;
        raw_ = raw;
        QPalette p = palette();
        p.setColor(QPalette::Text,
                   raw ? p.color(QPalette::PlaceholderText) : p.color(QPalette::WindowText));
        setPalette(p);
    }
    // Setting the same text again would drop the reader's selection.
    if (text == text_) return;
    QScrollBar* bar = verticalScrollBar();
    // Must be read before the text is replaced, which changes the range. With a maximum of 200,
    // 192 counts as the bottom and 191 does not.
    const bool atBottom = bar->value() >= bar->maximum() - kBottomSlack;
    const int kept = bar->value();
    text_ = text;
    setPlainText(QString::fromStdString(text));
    if (atBottom) {
        bar->setValue(bar->maximum());
    } else {
        bar->setValue(kept);
    }
}

}  // namespace dovra
