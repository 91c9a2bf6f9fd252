/*
 * Paints small symbols with QPainter onto transparent square pixmaps. The public pixmap() sets up
 * the canvas and picks a drawing function by name, and icon() calls it for several sizes and
 * ratios. The drawing functions take their measures from the area they are given, so one shape
 * serves at all sizes, and each sets the pen and brush it needs.
 */
#include "help/HelpSymbol.hpp"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QRectF>

#include <array>
#include <cmath>

namespace dovra {

namespace {

void drawInfoCircle(QPainter& p, const QRectF& area, const QColor& color) {
    // At width 16 the ring is about 1.33 thick; below width 12 the floor of 1 keeps it from
    // fading.
    const double stroke = std::max(1.0, area.width() / 12);
    p.setPen(QPen(color, stroke));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its outline, so insetting by half the stroke keeps the ring's outer edge
    // inside the area.
    p.drawEllipse(area.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
    const QPointF c = area.center();
    const double unit = area.width() / 16;
    p.setPen(QPen(color, unit * 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(c.x(), c.y() - unit * 0.5), QPointF(c.x(), c.y() + unit * 4));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(c.x(), c.y() - unit * 3.4), unit * 1.1, unit * 1.1);
}

void drawKeyboard(QPainter& p, const QRectF& area, const QColor& color) {
    const double unit = area.width() / 16;
    const QRectF body(area.left() + unit * 0.5, area.top() + unit * 3.5, area.width() - unit,
                      area.height() - unit * 7);
    p.setPen(QPen(color, unit));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body, unit * 1.5, unit * 1.5);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const double key = unit * 1.4;
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 5; ++column) {
            // Measured in units, keys are 1.4 wide at a step of 2.6, so the fifth ends 13.8 into a
            // body 15 wide.
            const double x = body.left() + unit * 2 + column * unit * 2.6;
            const double y = body.top() + unit * 2 + row * unit * 2.4;
            p.drawRect(QRectF(x, y, key, key));
        }
    }
    // In a square area the body is 9 units high, so this bar starts at 6.2, just below the second
    // row, which ends at 5.8.
    p.drawRect(
        QRectF(body.left() + unit * 4.5, body.bottom() - unit * 2.8, body.width() - unit * 9, key));
}

void drawWaveform(QPainter& p, const QRectF& area, const QColor& color) {
    constexpr std::array<double, 7> kBars{0.3, 0.6, 0.9, 1.0, 0.75, 0.5, 0.25};
    const double slot = area.width() / kBars.size();
    const double width = slot * 0.5;
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        // The floor keeps a bar at least as high as it is wide, so its rounded ends still fit in a
        // very flat area.
        const double h = std::max(width, area.height() * 0.85 * kBars[i]);
        p.drawRoundedRect(QRectF(area.left() + slot * i + (slot - width) / 2,
                                 area.center().y() - h / 2, width, h),
                          width / 2, width / 2);
    }
}

void drawTextCursor(QPainter& p, const QRectF& area, const QColor& color) {
    const double unit = area.width() / 16;
    const QPointF c = area.center();
    p.setPen(QPen(color, unit * 1.3, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const double top = area.top() + unit * 2;
    const double bottom = area.bottom() - unit * 2;
    p.drawLine(QPointF(c.x(), top), QPointF(c.x(), bottom));
    QPainterPath serifs;
    serifs.moveTo(c.x() - unit * 3, top);
    // The control point sits where the stem meets the serif line, so each half bends from its tip
    // into the stem. The second moveTo starts a separate subpath, which leaves top and bottom
    // unjoined.
    serifs.quadTo(c.x(), top, c.x(), top + unit * 1.5);
    serifs.quadTo(c.x(), top, c.x() + unit * 3, top);
    serifs.moveTo(c.x() - unit * 3, bottom);
    serifs.quadTo(c.x(), bottom, c.x(), bottom - unit * 1.5);
    serifs.quadTo(c.x(), bottom, c.x() + unit * 3, bottom);
    p.drawPath(serifs);
}

}  // namespace

QPixmap HelpSymbol::pixmap(std::string_view name, int size, const QColor& color,
                           double devicePixelRatio) {
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    // Rounds up so a fractional ratio doesn't cut the edge: size 18 at 1.25 needs 22.5, giving 23
    // pixels.
    const int pixels = static_cast<int>(std::ceil(size * ratio));
    QPixmap pixmap(pixels, pixels);
    // Must be set before the painter opens, so that drawing coordinates are device-independent and
    // `area` stays size by size at any ratio.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area(0, 0, size, size);
    if (name == "keyboard") {
        drawKeyboard(p, area, color);
    } else if (name == "waveform") {
        drawWaveform(p, area, color);
    } else if (name == "text.cursor") {
        drawTextCursor(p, area, color);
    } else {
        drawInfoCircle(p, area, color);
    }
    return pixmap;
}

QIcon HelpSymbol::icon(std::string_view name, const QColor& color) {
    QIcon icon;
    for (int size : {16, 20, 24, 32}) {
        icon.addPixmap(pixmap(name, size, color, 1.0));
        icon.addPixmap(pixmap(name, size, color, 2.0));
    }
    return icon;
}

}  // namespace dovra
