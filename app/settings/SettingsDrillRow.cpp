/*
 * Makes a whole row act as one button around a content widget. The content lies in a layout whose
 * right margin stays free, and paintEvent draws the arrow into that margin, so the arrow is no
 * widget of its own. rowLabel builds the usual content, which a caller then hands to the
 * constructor.
 */
#include "settings/SettingsDrillRow.hpp"

#include "ui/ScreenSymbol.hpp"
#include "ui/SymbolDrawing.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>

namespace dovra {

// The content must not be null, and the row becomes its parent and so its owner. Its accessible
// name is copied once here, so it has to be set beforehand.
SettingsDrillRow::SettingsDrillRow(bool external, QWidget* content, QWidget* parent)
    : QAbstractButton(parent), external_(external), content_(content) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QHBoxLayout(this);
    // The right margin matches the area used in paintEvent. With a font height of 20 the arrow is
    // 15 wide and the margin 25: 8 of space, the arrow, and 2 at the edge.
    layout->setContentsMargins(0, 4, kMinSpacing + chevronSize() + 2, 4);
    layout->setSpacing(kMinSpacing);
    content_->setParent(this);
    // Clicks on the label reach the row.
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(content_, 1);
    setAccessibleName(content_->accessibleName());
    setToolTip(QString());
}

int SettingsDrillRow::chevronSize() const { return fontMetrics().height() * 3 / 4; }

QSize SettingsDrillRow::sizeHint() const {
    QSize hint = layout() ? layout()->sizeHint() : QSize(0, 0);
    // Keeps the row at least 14 taller than a line of text, so a font height of 20 gives no less
    // than 34.
    hint.setHeight(std::max(hint.height(), fontMetrics().height() + 14));
    return hint;
}

QSize SettingsDrillRow::minimumSizeHint() const { return sizeHint(); }

void SettingsDrillRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (isDown() || hasFocus()) {
        QColor shade = palette().color(QPalette::Highlight);
        // Pressed wins over focused when both apply.
        shade.setAlphaF(isDown() ? 0.18 : 0.08);
        painter.fillRect(rect(), shade);
    }
    // The chevron: footnote-sized, semibold-looking, in the tertiary colour.
    QColor quiet = palette().color(QPalette::PlaceholderText);
    quiet.setAlphaF(0.8);
    const int side = chevronSize();
    const QRect area(width() - side - 2, (height() - side) / 2, side, side);
    painter.drawPixmap(area, ScreenSymbol::drawn(external_ ? "arrow.up.right" : "chevron.right",
                                                 side, quiet, devicePixelRatioF()));
}

QWidget* SettingsDrillRow::rowLabel(std::string_view symbol, const QString& title, QWidget* parent,
                                    QLabel** value) {
    auto* label = new QWidget(parent);
    auto* layout = new QHBoxLayout(label);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(SymbolDrawing::tintedLabel(symbol, label));
    QLabel* text = ScreenSymbol::plainText(title, label);
    text->setForegroundRole(QPalette::WindowText);
    layout->addWidget(text);
    layout->addStretch(1);
    // A caller that passes a pointer gets the value label back to fill in later; the returned
    // widget owns it. The stretch before it pushes the value to the right edge.
    if (value != nullptr) {
        *value = ScreenSymbol::plainText({}, label);
        (*value)->setForegroundRole(QPalette::PlaceholderText);
        (*value)->setObjectName(QStringLiteral("value"));
        (*value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        layout->addWidget(*value);
    }
    label->setAccessibleName(title);
    return label;
}

}  // namespace dovra
