/*
 * Paints a symbol's shapes onto transparent pixmaps and gathers them in one icon. draw scales the
 * unit square to a single size. icon repeats that for six sizes, which lets Qt pick a close match
 * instead of stretching one picture.
 */
#include "shell/MenuBarIcon.hpp"

#include "shell/IconDrawing.hpp"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QRectF>

namespace dovra {

namespace {

QPixmap draw(const std::string& symbol, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (const icon::Shape& shape : icon::shapes(symbol)) {
        QRectF area(shape.x * size, shape.y * size, shape.width * size, shape.height * size);
        // A shape that fills the square keeps half a pixel off the edge, so antialiasing does
        // not clip it.
        if (shape.width >= 1 && shape.height >= 1) area.adjust(0.5, 0.5, -0.5, -0.5);
        p.setBrush(QColor(shape.fill.red, shape.fill.green, shape.fill.blue));
        if (shape.kind == icon::Shape::Kind::ellipse) {
            p.drawEllipse(area);
        } else {
            // The corner radius scales too: 0.2 at size 48 is 9.6 pixels.
            p.drawRoundedRect(area, shape.radius * size, shape.radius * size);
        }
    }
    return pixmap;
}

}  // namespace

QIcon MenuBarIcon::icon(const std::string& symbol) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(draw(symbol, size));
    }
    return icon;
}

}  // namespace dovra
