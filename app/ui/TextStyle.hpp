#pragma once

#include <QApplication>
#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

#include "ui/LocalizedText.hpp"
#include "ui/ScreenPalette.hpp"

// The text styles of the help views, the input settings and the screens, relative to the body
// text, their warning colour and their cards. Header-only: each helper is a few lines of Qt.
namespace dovra::textstyle {

inline constexpr double kTitle3Scale = 1.25;
inline constexpr double kHeadlineScale = 1.0;
inline constexpr double kCalloutScale = 0.92;
inline constexpr double kCaptionScale = 0.8;

// The one orange of warnings: a shortcut that could not be registered, a request or a
// playback that failed.
inline QColor warningColor() {
    return screenpalette::tone(screenpalette::Tone::warning, QApplication::palette());
}

// A card's background: the palette's `role` at `opacity`, with rounded corners.
class Card final : public QWidget {
public:
    Card(QPalette::ColorRole role, double opacity, int radius, QWidget* parent)
        : QWidget(parent), role_(role), opacity_(opacity), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(role_);
        fill.setAlphaF(fill.alphaF() * opacity_);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), radius_, radius_);
        p.fillPath(shape, fill);
    }

private:
    QPalette::ColorRole role_;
    double opacity_;
    int radius_;
};

inline void style(QWidget* widget, double scale, bool bold) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    font.setBold(bold);
    widget->setFont(font);
}

// A label that wraps over as many lines as it needs.
inline QLabel* wrapping(const QString& text, double scale, bool bold, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    style(label, scale, bold);
    return label;
}

// Secondary: the quieter colour of explanations and notes.
inline QLabel* secondary(const QString& text, double scale, QWidget* parent) {
    QLabel* label = wrapping(text, scale, false, parent);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// A help topic's title and selectable body ("info2.<topic>.title" and ".body"), added to
// `layout`; the labels are named "<prefix>.title" and "<prefix>.body".
inline void addTopic(QBoxLayout* layout, const std::string& topic, const QString& prefix,
                     QWidget* parent) {
    QLabel* title = wrapping(veltanText("info2." + topic + ".title"), kHeadlineScale, true, parent);
    title->setObjectName(prefix + QStringLiteral(".title"));
    QLabel* body = secondary(veltanText("info2." + topic + ".body"), kCalloutScale, parent);
    body->setObjectName(prefix + QStringLiteral(".body"));
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);
    layout->addWidget(body);
}

}  // namespace dovra::textstyle
