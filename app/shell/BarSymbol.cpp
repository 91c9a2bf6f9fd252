#include "shell/BarSymbol.hpp"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>

#include "help/CheckShape.hpp"

namespace dovra {

namespace {

QPen strokePen(const QColor& color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void drawCheck(QPainter& p, const QRectF& r, const QColor& color, double width) {
    p.setPen(strokePen(color, width));
    p.setBrush(Qt::NoBrush);
    p.drawPath(CheckShape::path(r));
}

QPixmap draw(const std::string& symbol, const QColor& color, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QRectF full(0, 0, s, s);
    if (symbol == "pause.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const double w = s * 0.2;
        p.drawRoundedRect(QRectF(s * 0.25, s * 0.18, w, s * 0.64), w * 0.3, w * 0.3);
        p.drawRoundedRect(QRectF(s * 0.55, s * 0.18, w, s * 0.64), w * 0.3, w * 0.3);
    } else if (symbol == "play.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(QPolygonF({QPointF(s * 0.28, s * 0.16), QPointF(s * 0.84, s * 0.5),
                                 QPointF(s * 0.28, s * 0.84)}));
    } else if (symbol == "checkmark") {
        drawCheck(p, full.adjusted(s * 0.1, s * 0.15, -s * 0.1, -s * 0.15), color, s * 0.12);
    } else if (symbol == "xmark") {
        p.setPen(strokePen(color, s * 0.11));
        p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
        p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
    } else if (symbol == "exclamationmark.triangle.fill") {
        p.setPen(strokePen(color, s * 0.08));
        p.setBrush(color);
        p.drawPolygon(QPolygonF(
            {QPointF(s * 0.5, s * 0.1), QPointF(s * 0.93, s * 0.86), QPointF(s * 0.07, s * 0.86)}));
        p.setPen(strokePen(Qt::white, s * 0.1));
        p.drawLine(QPointF(s * 0.5, s * 0.36), QPointF(s * 0.5, s * 0.6));
        p.drawPoint(QPointF(s * 0.5, s * 0.74));
    } else if (symbol == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(full.adjusted(s * 0.05, s * 0.05, -s * 0.05, -s * 0.05));
        drawCheck(p, full.adjusted(s * 0.25, s * 0.28, -s * 0.22, -s * 0.28), Qt::white, s * 0.1);
    }
    return pixmap;
}

}  // namespace

QIcon BarSymbol::icon(const std::string& symbol, const QColor& color) {
    QIcon icon;
    for (int size : {16, 20, 24, 32, 48}) icon.addPixmap(draw(symbol, color, size));
    return icon;
}

}  // namespace dovra
