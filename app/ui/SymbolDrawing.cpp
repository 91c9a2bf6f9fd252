/*
 * Draws named symbols from lines, curves and filled shapes and hands them out as pixmaps, icons
 * and labels. paint() looks the name up in drawings(), fits a centred square into the area and
 * gives the drawing function a Grid, which turns 16-unit coordinates into the painter's, so one
 * drawing serves all sizes. pixmap() and icon() keep their results on the GUI thread, under keys
 * that include name and colour. ColourFollower and LineTallSymbol sit on top: they react to
 * palette changes by asking for the picture again.
 */
#include "ui/SymbolDrawing.hpp"

#include <QAbstractButton>
#include <QEvent>

#include "ui/CheckShape.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QPixmapCache>
#include <QPolygonF>
#include <QRectF>
#include <QThread>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace dovra {

namespace {

// Every drawing works in a 16-unit square; `u` is one unit.
struct Grid {
    QRectF r;
    double u;
    // For a square with a side of 32, u is 2, so at(8, 4.6) is 16 to the right of and 9.2 below
    // its top left corner.
    QPointF at(double x, double y) const { return {r.left() + x * u, r.top() + y * u}; }
    QRectF box(double x, double y, double w, double h) const {
        return {r.left() + x * u, r.top() + y * u, w * u, h * u};
    }
};

// Round caps reach half the width beyond a line's ends, so the drawings keep their end points that
// far inside the square or more where nothing may be cut. They also turn a single point into a
// round dot.
QPen line(const QColor& color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Clears the brush as well, because a brush left from fill() would fill the inside of the next
// ellipse or path.
void stroke(QPainter& p, const QColor& color, double width) {
    p.setPen(line(color, width));
    p.setBrush(Qt::NoBrush);
}

// Clears the pen as well, because a pen left from stroke() would add half its width around the
// shape.
void fill(QPainter& p, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
}

void infoCircle(QPainter& p, const Grid& g, const QColor& c) {
    // The ring never gets thinner than one painter unit: at a side of 10 it would be 0.81 wide and
    // becomes 1. Drawing it half a width inside the square keeps its outer edge from being cut
    // off.
    const double w = std::max(1.0, g.u * 1.3);
    stroke(p, c, w);
    p.drawEllipse(g.r.adjusted(w / 2, w / 2, -w / 2, -w / 2));
    p.setPen(line(c, g.u * 1.6));
    p.drawLine(g.at(8, 7.5), g.at(8, 12));
    fill(p, c);
    p.drawEllipse(g.at(8, 4.6), g.u * 1.1, g.u * 1.1);
}

void keyboard(QPainter& p, const Grid& g, const QColor& c) {
    const QRectF body = g.box(0.5, 3.5, 15, 9);
    stroke(p, c, g.u);
    p.drawRoundedRect(body, g.u * 1.5, g.u * 1.5);
    fill(p, c);
    // The five columns start at 2.5, 5.1, 7.7, 10.3 and 12.9, so the last key ends at 14.3, inside
    // the body's right edge at 15.5.
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 5; ++column) {
            p.drawRect(g.box(2.5 + column * 2.6, 5.5 + row * 2.4, 1.4, 1.4));
        }
    }
    p.drawRect(g.box(5, 10.2, 6, 1.4));
}

void waveform(QPainter& p, const Grid& g, const QColor& c) {
    constexpr std::array<double, 7> kBars{0.3, 0.6, 0.9, 1.0, 0.75, 0.5, 0.25};
    const double slot = g.r.width() / kBars.size();
    const double width = slot * 0.5;
    fill(p, c);
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        // A bar shorter than its width could not hold its two rounded ends, hence the lower bound.
        // With the present shares it does not come into play: the lowest bar is 0.85 times 0.25,
        // about 0.21 of the side, and a bar is only about 0.07 wide.
        const double h = std::max(width, g.r.height() * 0.85 * kBars[i]);
        p.drawRoundedRect(
            QRectF(g.r.left() + slot * i + (slot - width) / 2, g.r.center().y() - h / 2, width, h),
            width / 2, width / 2);
    }
}

void textCursor(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    p.drawLine(g.at(8, 2), g.at(8, 14));
    // The top serif is one stroke that runs from (5, 2) into the stem at (8, 3.5) and out again to
    // (11, 2), with (8, 2) as the control point both times. The bottom one is its mirror image,
    // with y replaced by 16 minus y.
    QPainterPath serifs;
    serifs.moveTo(g.at(5, 2));
    serifs.quadTo(g.at(8, 2), g.at(8, 3.5));
    serifs.quadTo(g.at(8, 2), g.at(11, 2));
    serifs.moveTo(g.at(5, 14));
    serifs.quadTo(g.at(8, 14), g.at(8, 12.5));
    serifs.quadTo(g.at(8, 14), g.at(11, 14));
    p.drawPath(serifs);
}

void pauseFill(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    // The bars cover 4 to 7.2 and 8.8 to 12, which puts the pair's middle at 8.
    p.drawRoundedRect(g.box(4, 2.9, 3.2, 10.2), g.u, g.u);
    p.drawRoundedRect(g.box(8.8, 2.9, 3.2, 10.2), g.u, g.u);
}

void playFill(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    p.drawPolygon(QPolygonF({g.at(4.5, 2.6), g.at(13.4, 8), g.at(4.5, 13.4)}));
}

void checkmark(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.9);
    p.drawPath(CheckShape::path(g.box(1.6, 2.4, 12.8, 11.2)));
}

void xmark(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.8);
    p.drawLine(g.at(4, 4), g.at(12, 12));
    p.drawLine(g.at(12, 4), g.at(4, 12));
}

void warning(QPainter& p, const Grid& g, const QColor& c) {
    // The pen has the same colour as the brush: its round joins soften the triangle's corners and
    // widen it by 0.65 units all round.
    p.setPen(line(c, g.u * 1.3));
    p.setBrush(c);
    p.drawPolygon(QPolygonF({g.at(8, 1.6), g.at(14.9, 13.8), g.at(1.1, 13.8)}));
    // The mark is white whatever colour is asked for, and must be drawn after the triangle that it
    // lies on. The point below comes out as a dot 1.6 units wide, thanks to the round cap.
    p.setPen(line(Qt::white, g.u * 1.6));
    p.drawLine(g.at(8, 5.8), g.at(8, 9.6));
    p.drawPoint(g.at(8, 11.8));
}

void checkCircle(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    p.drawEllipse(g.box(0.8, 0.8, 14.4, 14.4));
    stroke(p, Qt::white, g.u * 1.6);
    p.drawPath(CheckShape::path(g.box(4, 4.5, 8.5, 7)));
}

void stopFill(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    p.drawRoundedRect(g.box(3, 3, 10, 10), g.u * 1.6, g.u * 1.6);
}

void micFill(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    // The corner radius is half the width of 5.2, so both ends are full half circles.
    p.drawRoundedRect(g.box(5.4, 0.8, 5.2, 9.4), g.u * 2.6, g.u * 2.6);
    stroke(p, c, g.u * 1.3);
    QPainterPath holder;
    holder.moveTo(g.at(3.2, 6.8));
    // The curve does not reach its control points' y of 13: its lowest point is (6.8 + 39 + 39 +
    // 6.8) / 8 = 11.45. The stem starting at 11.6 therefore touches it.
    holder.cubicTo(g.at(3.2, 13), g.at(12.8, 13), g.at(12.8, 6.8));
    p.drawPath(holder);
    p.drawLine(g.at(8, 11.6), g.at(8, 14.4));
    p.drawLine(g.at(5.6, 14.6), g.at(10.4, 14.6));
}

void wifiArcs(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    const QPointF base = g.at(8, 13);
    for (double radius : {4.0, 7.5, 11.0}) {
        const QRectF ring(base.x() - radius * g.u, base.y() - radius * g.u, 2 * radius * g.u,
                          2 * radius * g.u);
        // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. Starting at
        // 45 and spanning 90 gives the top quarter of the circle; the largest one, with radius 11
        // around y 13, peaks at y 2.
        p.drawArc(ring, 45 * 16, 90 * 16);
    }
    fill(p, c);
    p.drawEllipse(base, g.u * 1.2, g.u * 1.2);
}

void wifiSlash(QPainter& p, const Grid& g, const QColor& c) {
    wifiArcs(p, g, c);
    // wifiArcs() ends in fill(), which leaves no pen, so without setting the stroke again the
    // slash would not show.
    stroke(p, c, g.u * 1.3);
    p.drawLine(g.at(2.2, 1.8), g.at(13.8, 14.6));
}

void iphone(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    p.drawRoundedRect(g.box(4, 0.8, 8, 14.4), g.u * 1.8, g.u * 1.8);
    p.setPen(line(c, g.u * 1.2));
    p.drawLine(g.at(6.8, 2.8), g.at(9.2, 2.8));
}

void laptop(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    p.drawRoundedRect(g.box(2.6, 3, 10.8, 7.6), g.u * 0.9, g.u * 0.9);
    p.setPen(line(c, g.u * 1.5));
    p.drawLine(g.at(0.6, 12.8), g.at(15.4, 12.8));
}

void globe(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.1);
    p.drawEllipse(g.box(1.2, 1.2, 13.6, 13.6));
    p.drawEllipse(g.box(5, 1.2, 6, 13.6));
    p.drawLine(g.at(1.2, 8), g.at(14.8, 8));
    // These lines are 3.4 units from the centre of a circle with radius 6.8, where half the chord
    // is about 5.9. They stop at 5.4, and the round cap of 0.55 carries them just to the ring.
    p.drawLine(g.at(2.6, 4.6), g.at(13.4, 4.6));
    p.drawLine(g.at(2.6, 11.4), g.at(13.4, 11.4));
}

void deleteLeft(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    p.drawPolygon(QPolygonF({g.at(0.8, 8), g.at(5, 3), g.at(15, 3), g.at(15, 13), g.at(5, 13)}));
    p.drawLine(g.at(7.6, 5.6), g.at(12.2, 10.4));
    p.drawLine(g.at(12.2, 5.6), g.at(7.6, 10.4));
}

void space(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    p.drawPolyline(QPolygonF({g.at(1.5, 7.5), g.at(1.5, 11), g.at(14.5, 11), g.at(14.5, 7.5)}));
}

void returnKey(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    p.drawPolyline(QPolygonF({g.at(13.5, 3), g.at(13.5, 10), g.at(2.5, 10)}));
    p.drawPolyline(QPolygonF({g.at(6, 6.5), g.at(2.5, 10), g.at(6, 13.5)}));
}

void uturnBackward(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    QPainterPath path;
    path.moveTo(g.at(2.5, 5.5));
    path.lineTo(g.at(10, 5.5));
    // The control points at x 15 pull the turn out to (10 + 45 + 45 + 10) / 8 = 13.75 only, so the
    // stroke stays inside the square.
    path.cubicTo(g.at(15, 5.5), g.at(15, 13), g.at(10, 13));
    path.lineTo(g.at(6, 13));
    p.drawPath(path);
    p.drawPolyline(QPolygonF({g.at(5.5, 2.5), g.at(2.5, 5.5), g.at(5.5, 8.5)}));
}

void uturnLeft(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    QPainterPath path;
    path.moveTo(g.at(12.5, 14));
    path.lineTo(g.at(12.5, 7));
    path.cubicTo(g.at(12.5, 2.5), g.at(3.5, 2.5), g.at(3.5, 7));
    path.lineTo(g.at(3.5, 10));
    p.drawPath(path);
    p.drawPolyline(QPolygonF({g.at(0.8, 7.5), g.at(3.5, 10.5), g.at(6.2, 7.5)}));
}

void arrowRight(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.4);
    p.drawLine(g.at(2, 8), g.at(14, 8));
    p.drawPolyline(QPolygonF({g.at(9.5, 3.5), g.at(14, 8), g.at(9.5, 12.5)}));
}

void arrowDown(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.4);
    p.drawLine(g.at(8, 2), g.at(8, 14));
    p.drawPolyline(QPolygonF({g.at(3.5, 9.5), g.at(8, 14), g.at(12.5, 9.5)}));
}

void sun(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    p.drawEllipse(g.at(8, 8), g.u * 3.4, g.u * 3.4);
    stroke(p, c, g.u * 1.3);
    for (int i = 0; i < 8; ++i) {
        // The rays are 45 degrees apart and run from 5.2 to 7.2 units from the centre. With their
        // round caps they end at 7.85, inside the half side of 8, and leave a gap to the disc of
        // radius 3.4.
        const double a = i * M_PI / 4;
        p.drawLine(g.at(8 + 5.2 * std::cos(a), 8 + 5.2 * std::sin(a)),
                   g.at(8 + 7.2 * std::cos(a), 8 + 7.2 * std::sin(a)));
    }
}

void moon(QPainter& p, const Grid& g, const QColor& c) {
    QPainterPath disc;
    disc.addEllipse(g.box(1.5, 1.5, 13, 13));
    QPainterPath bite;
    // This circle reaches beyond the square, up to y -1.2 and right to x 17.6. That does no harm,
    // as it is only cut out of the disc and never painted.
    bite.addEllipse(g.box(5.6, -1.2, 12, 12));
    fill(p, c);
    p.drawPath(disc.subtracted(bite));
}

void docOnDoc(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    p.drawRoundedRect(g.box(5.4, 1.2, 9, 11), g.u * 1.2, g.u * 1.2);
    // The back sheet is an open path that stops short of the front one: it begins at y 13, below
    // the front's edge at 12.2, and ends at x 3.8, left of its edge at 5.4. Neither sheet is
    // filled, so a full outline would show through the front.
    QPainterPath back;
    back.moveTo(g.at(10.6, 13));
    back.lineTo(g.at(10.6, 14));
    back.quadTo(g.at(10.6, 14.8), g.at(9.6, 14.8));
    back.lineTo(g.at(2.6, 14.8));
    back.quadTo(g.at(1.6, 14.8), g.at(1.6, 13.8));
    back.lineTo(g.at(1.6, 5.2));
    back.quadTo(g.at(1.6, 4.2), g.at(2.6, 4.2));
    back.lineTo(g.at(3.8, 4.2));
    p.drawPath(back);
}

void envelope(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    p.drawRoundedRect(g.box(1, 3, 14, 10), g.u * 1.2, g.u * 1.2);
    p.drawPolyline(QPolygonF({g.at(1.8, 4), g.at(8, 9), g.at(14.2, 4)}));
}

void shareUp(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    p.drawPolyline(QPolygonF({g.at(5.4, 6.4), g.at(2.8, 6.4), g.at(2.8, 15), g.at(13.2, 15),
                              g.at(13.2, 6.4), g.at(10.6, 6.4)}));
    p.drawLine(g.at(8, 1.2), g.at(8, 10.4));
    p.drawPolyline(QPolygonF({g.at(5.2, 4), g.at(8, 1.2), g.at(10.8, 4)}));
}

// A cloud with an arrow down through it: audio that waits in the cloud.
void cloudDown(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.2);
    QPainterPath cloud;
    cloud.moveTo(g.at(4.0, 11.4));
    // Unlike drawArc, arcTo counts in whole degrees; a negative sweep runs clockwise. The left arc
    // goes from its bottom to its top, the middle one over the crown, the right one from top to
    // bottom at (12.4, 11.4). Qt joins the arcs with straight lines, and closing the path draws
    // the flat base back to (4, 11.4).
    cloud.arcTo(g.box(1.2, 5.8, 5.6, 5.6), 270, -180);
    cloud.arcTo(g.box(4.4, 2.2, 7.2, 7.2), 160, -140);
    cloud.arcTo(g.box(9.4, 5.4, 6.0, 6.0), 90, -180);
    cloud.closeSubpath();
    p.drawPath(cloud);
    p.drawLine(g.at(8, 7.4), g.at(8, 15));
    p.drawPolyline(QPolygonF({g.at(5.8, 12.8), g.at(8, 15), g.at(10.2, 12.8)}));
}

// A ring in the colour with a mark inside: the import preview's row symbols.
void ring(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.3);
    p.drawEllipse(g.box(1.2, 1.2, 13.6, 13.6));
}

void plusCircleFill(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    p.drawEllipse(g.box(0.8, 0.8, 14.4, 14.4));
    stroke(p, Qt::white, g.u * 1.6);
    p.drawLine(g.at(8, 4.5), g.at(8, 11.5));
    p.drawLine(g.at(4.5, 8), g.at(11.5, 8));
}

void equalCircle(QPainter& p, const Grid& g, const QColor& c) {
    ring(p, g, c);
    p.setPen(line(c, g.u * 1.4));
    p.drawLine(g.at(5, 6.6), g.at(11, 6.6));
    p.drawLine(g.at(5, 9.4), g.at(11, 9.4));
}

void xmarkCircle(QPainter& p, const Grid& g, const QColor& c) {
    ring(p, g, c);
    p.setPen(line(c, g.u * 1.4));
    p.drawLine(g.at(5.6, 5.6), g.at(10.4, 10.4));
    p.drawLine(g.at(10.4, 5.6), g.at(5.6, 10.4));
}

// Two paths joining into one, pointing up.
void triangleMerge(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.4);
    QPainterPath left;
    left.moveTo(g.at(3.5, 15));
    left.lineTo(g.at(3.5, 11));
    // Both curves end at (8, 5), just inside the filled head, whose base is at y 5.2, so the join
    // is covered.
    left.cubicTo(g.at(3.5, 8.5), g.at(8, 8), g.at(8, 5));
    p.drawPath(left);
    QPainterPath right;
    right.moveTo(g.at(12.5, 15));
    right.lineTo(g.at(12.5, 11));
    right.cubicTo(g.at(12.5, 8.5), g.at(8, 8), g.at(8, 5));
    p.drawPath(right);
    fill(p, c);
    p.drawPolygon(QPolygonF({g.at(8, 0.8), g.at(11.2, 5.2), g.at(4.8, 5.2)}));
}

void ellipsis(QPainter& p, const Grid& g, const QColor& c) {
    fill(p, c);
    for (double x : {3.0, 8.0, 13.0}) p.drawEllipse(g.at(x, 8), g.u * 1.4, g.u * 1.4);
}

void power(QPainter& p, const Grid& g, const QColor& c) {
    stroke(p, c, g.u * 1.4);
    p.drawArc(g.box(2, 2.6, 12, 12), 125 * 16, -250 * 16);
    p.drawLine(g.at(8, 1), g.at(8, 7.6));
}

// The screens' symbols, drawn with a pen that keeps its colour and strokes 1.3 units wide
// unless told otherwise.
struct Pen {
    // The references are borrowed from the caller of withPen(), so a Pen is good only for the
    // length of one drawing.
    QPainter& p;
    const Grid& g;
    double u;
    QColor color;

    QPointF at(double x, double y) const { return g.at(x, y); }
    QRectF box(double x, double y, double w, double h) const { return g.box(x, y, w, h); }
    // Sets the painter's state, which lasts until the next line() or fill(). A drawing that mixes
    // both must call line() again before its next stroke.
    void line(double width = 1.3) {
        p.setPen(QPen(color, width * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
    }
    void fill() {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    }
    // The path is not closed by itself; a shape that should look closed repeats its first point,
    // as triangle() and docText() do. It needs line() in force: after fill() there would be no
    // stroke and the path's inside would be filled.
    void polyline(std::initializer_list<std::pair<double, double>> points) {
        QPainterPath path;
        bool first = true;
        for (auto [x, y] : points) {
            if (first)
                path.moveTo(at(x, y));
            else
                path.lineTo(at(x, y));
            first = false;
        }
        p.drawPath(path);
    }
};

void house(Pen& d) {
    d.line();
    d.polyline({{1.5, 8}, {8, 2}, {14.5, 8}});
    // At x 3.5 the roof line is at about y 6.15, so walls that begin at 6.5 run into its stroke
    // and leave no gap.
    d.polyline({{3.5, 6.5}, {3.5, 14}, {12.5, 14}, {12.5, 6.5}});
    d.polyline({{6.5, 14}, {6.5, 10}, {9.5, 10}, {9.5, 14}});
}

// Draws the waveform that carries a badge, in units of the grid and centred on y 7. With a width
// of 9 a slot is 1.8 and a bar 1.08 wide; at a height of 11 the tallest bar spans 1.5 to 12.5. It
// leaves the painter filling, so both callers set line() before drawing their badge.
void bars(Pen& d, double left, double width, double height) {
    constexpr std::array<double, 5> kBars{0.35, 0.7, 1.0, 0.6, 0.3};
    const double slot = width / kBars.size();
    d.fill();
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        const double h = std::max(slot * 0.6, height * kBars[i]);
        d.p.drawRoundedRect(d.box(left + slot * i + slot * 0.2, 7 - h / 2, slot * 0.6, h),
                            slot * 0.3 * d.u, slot * 0.3 * d.u);
    }
}

void waveformMic(Pen& d) {
    bars(d, 0.5, 9, 11);
    d.line(1.1);
    d.p.drawRoundedRect(d.box(11, 8, 3, 5), 1.5 * d.u, 1.5 * d.u);
    d.polyline({{10, 11.5}, {10, 12.5}});
    // Half a turn anticlockwise from nine o'clock passes through the bottom, which gives the open
    // cup. Its lowest point is at y 14.5, where the stand below begins.
    d.p.drawArc(d.box(10, 10, 5, 4.5), 180 * 16, 180 * 16);
    d.polyline({{12.5, 14.5}, {12.5, 15.5}});
}

void waveformDown(Pen& d) {
    bars(d, 0.5, 9, 11);
    d.line(1.3);
    d.polyline({{12.5, 7}, {12.5, 14}});
    d.polyline({{10.3, 11.8}, {12.5, 14}, {14.7, 11.8}});
}

void clock(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.polyline({{8, 4.5}, {8, 8}, {10.8, 9.8}});
}

// A clock whose face is an arrow going round: history, as the usage screen labels its list.
void clockArrow(Pen& d) {
    d.line();
    d.p.drawArc(d.box(1.5, 1.5, 13, 13), 120 * 16, 300 * 16);
    d.polyline({{1.2, 3.6}, {3.3, 4.3}, {4.2, 2.2}});
    d.polyline({{8, 4.8}, {8, 8}, {10.5, 9.6}});
}

// Three bars of rising height on a base line: the usage statistics.
void chartBar(Pen& d) {
    d.line();
    d.polyline({{1.5, 14.5}, {14.5, 14.5}});
    // A bar is a single thick stroke. Its round caps add 1.1 units at either end, so the bars end
    // at 13.6, just clear of the base line's upper edge at 13.85.
    d.line(2.2);
    d.polyline({{4, 12.5}, {4, 9}});
    d.polyline({{8, 12.5}, {8, 5.5}});
    d.polyline({{12, 12.5}, {12, 2.5}});
}

void book(Pen& d) {
    d.line();
    d.p.drawRoundedRect(d.box(3, 1.5, 10.5, 13), 1.2 * d.u, 1.2 * d.u);
    d.polyline({{5.5, 1.5}, {5.5, 14.5}});
    // "A" on the cover.
    d.line(1.0);
    d.polyline({{7.5, 10.5}, {9.5, 4.5}, {11.5, 10.5}});
    d.polyline({{8.2, 8.5}, {10.8, 8.5}});
}

void gear(Pen& d) {
    d.line(1.2);
    const QPointF c = d.at(8, 8);
    QPainterPath teeth;
    constexpr int kTeeth = 8;
    // Sixteen points 22.5 degrees apart lie in turn 6.8 and 5.2 units from the centre: even ones
    // are the tips of the eight teeth, odd ones the notches between them.
    for (int i = 0; i < kTeeth * 2; ++i) {
        const double angle = M_PI * i / kTeeth;
        const double r = (i % 2 ? 5.2 : 6.8) * d.u;
        const QPointF point(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
        if (i == 0)
            teeth.moveTo(point);
        else
            teeth.lineTo(point);
    }
    teeth.closeSubpath();
    d.p.drawPath(teeth);
    d.p.drawEllipse(c, 2.2 * d.u, 2.2 * d.u);
}

void triangle(Pen& d) {
    d.line();
    d.polyline({{8, 1.8}, {14.8, 14}, {1.2, 14}, {8, 1.8}});
    d.polyline({{8, 6}, {8, 9.8}});
    d.fill();
    d.p.drawEllipse(d.at(8, 12), 0.8 * d.u, 0.8 * d.u);
}

void refreshCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.line(1.1);
    // The arc starts at 60 degrees and runs 290 anticlockwise, which leaves a gap of 70 degrees at
    // the right. The arrowhead sits at the start, near (9.75, 5).
    d.p.drawArc(d.box(4.5, 4.5, 7, 7), 60 * 16, 290 * 16);
    d.polyline({{9.2, 3.6}, {10.3, 5}, {8.6, 5.8}});
}

void playCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.fill();
    QPainterPath play;
    // The triangle's box, 6.5 to 11.3, is off centre, but its centre of gravity is at x 8.1, close
    // to the ring's centre at 8.
    play.moveTo(d.at(6.5, 5));
    play.lineTo(d.at(11.3, 8));
    play.lineTo(d.at(6.5, 11));
    play.closeSubpath();
    d.p.drawPath(play);
}

void stopCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.fill();
    d.p.drawRoundedRect(d.box(5.5, 5.5, 5, 5), 0.8 * d.u, 0.8 * d.u);
}

void trash(Pen& d) {
    d.line(1.2);
    d.polyline({{1.8, 3.8}, {14.2, 3.8}});
    d.polyline({{6, 3.8}, {6, 1.8}, {10, 1.8}, {10, 3.8}});
    d.polyline({{3.3, 3.8}, {4.2, 14.5}, {11.8, 14.5}, {12.7, 3.8}});
    d.polyline({{6.5, 6.5}, {6.7, 12}});
    d.polyline({{9.5, 6.5}, {9.3, 12}});
}

void chevronLeft(Pen& d) {
    d.line(1.6);
    d.polyline({{10.5, 2}, {4.5, 8}, {10.5, 14}});
}

void chevronRight(Pen& d) {
    d.line(1.6);
    d.polyline({{5.5, 2}, {11.5, 8}, {5.5, 14}});
}

void magnifier(Pen& d) {
    d.line(1.4);
    d.p.drawEllipse(d.box(1.5, 1.5, 9.5, 9.5));
    // The lens has its centre at 6.25 and a radius of 4.75, so its edge towards the lower right is
    // at 6.25 + 3.36 = 9.61. The handle starts there.
    d.polyline({{9.6, 9.6}, {14.5, 14.5}});
}

void arrowUpRight(Pen& d) {
    d.line(1.6);
    d.polyline({{4, 12}, {12, 4}});
    d.polyline({{5.5, 4}, {12, 4}, {12, 10.5}});
}

void ellipsisCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.fill();
    for (double x : {5.0, 8.0, 11.0}) d.p.drawEllipse(d.at(x, 8), d.u * 0.9, d.u * 0.9);
}

void textBubble(Pen& d) {
    d.line();
    QPainterPath bubble;
    bubble.addRoundedRect(d.box(1.5, 2, 13, 9.5), 2.5 * d.u, 2.5 * d.u);
    d.p.drawPath(bubble);
    // The tail starts and ends on the bubble's lower edge, at y 2 + 9.5 = 11.5; moving the bubble
    // means moving these points too.
    d.polyline({{4.5, 11.5}, {4, 14.5}, {7.5, 11.5}});
    d.line(1.0);
    d.polyline({{4.5, 5.5}, {11.5, 5.5}});
    d.polyline({{4.5, 8}, {9.5, 8}});
}

void characterBubble(Pen& d) {
    d.line();
    QPainterPath bubble;
    bubble.addRoundedRect(d.box(1.5, 2, 13, 9.5), 2.5 * d.u, 2.5 * d.u);
    d.p.drawPath(bubble);
    d.polyline({{4.5, 11.5}, {4, 14.5}, {7.5, 11.5}});
    d.line(1.0);
    d.polyline({{5.5, 9.5}, {8, 3.8}, {10.5, 9.5}});
    d.polyline({{6.4, 7.6}, {9.6, 7.6}});
}

void textFormat(Pen& d) {
    d.line(1.3);
    d.polyline({{1.5, 13}, {5.5, 3}, {9.5, 13}});
    d.polyline({{3, 9.5}, {8, 9.5}});
    d.line(1.1);
    d.p.drawEllipse(d.box(10, 8.5, 4.5, 4.5));
    d.polyline({{14.5, 8.5}, {14.5, 13}});
}

void sliders(Pen& d) {
    d.line(1.1);
    for (double y : {3.5, 8.0, 12.5}) d.polyline({{1.5, y}, {14.5, y}});
    // The knobs come after the lines and share their y values, so that each covers its own line.
    d.fill();
    d.p.drawEllipse(d.at(5, 3.5), 1.8 * d.u, 1.8 * d.u);
    d.p.drawEllipse(d.at(11, 8), 1.8 * d.u, 1.8 * d.u);
    d.p.drawEllipse(d.at(7, 12.5), 1.8 * d.u, 1.8 * d.u);
}

void personCard(Pen& d) {
    d.line();
    d.p.drawRoundedRect(d.box(1, 2.5, 14, 11), 1.5 * d.u, 1.5 * d.u);
    d.line(1.1);
    d.p.drawEllipse(d.box(3.5, 5, 3, 3));
    d.polyline({{2.8, 11.5}, {3.5, 9.6}, {6.5, 9.6}, {7.2, 11.5}});
    d.polyline({{9, 6}, {13, 6}});
    d.polyline({{9, 8.5}, {13, 8.5}});
    d.polyline({{9, 11}, {12, 11}});
}

void textPlus(Pen& d) {
    d.line(1.1);
    d.polyline({{1.5, 4}, {9.5, 4}});
    d.polyline({{1.5, 8}, {9.5, 8}});
    d.polyline({{1.5, 12}, {6.5, 12}});
    d.line(1.4);
    d.polyline({{12, 8.5}, {12, 14.5}});
    d.polyline({{9, 11.5}, {15, 11.5}});
}

void syncArrows(Pen& d) {
    d.line(1.3);
    // Two arcs of 150 degrees, from 30 and from 210, leave gaps of 30 degrees between them. The
    // arrowheads have their points at the arcs' starts: 30 degrees on a radius of 5.5 is (12.76,
    // 5.25), and the opposite start is (3.24, 10.75).
    d.p.drawArc(d.box(2.5, 2.5, 11, 11), 30 * 16, 150 * 16);
    d.p.drawArc(d.box(2.5, 2.5, 11, 11), 210 * 16, 150 * 16);
    d.polyline({{10.2, 2.6}, {12.8, 5.2}, {13.2, 1.8}});
    d.polyline({{5.8, 13.4}, {3.2, 10.8}, {2.8, 14.2}});
}

void halfCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.fill();
    QPainterPath half;
    // Starts exactly where the arc begins, at the top, as arcTo would otherwise add a line to its
    // start. The arc then runs anticlockwise through the left side to the bottom, and closing it
    // gives the vertical edge.
    half.moveTo(d.at(8, 1.5));
    half.arcTo(d.box(1.5, 1.5, 13, 13), 90, 180);
    half.closeSubpath();
    d.p.drawPath(half);
}

void openBook(Pen& d) {
    d.line(1.2);
    d.polyline({{8, 4}, {8, 14}});
    d.polyline({{8, 4}, {5, 2.8}, {1.5, 3}, {1.5, 13}, {5, 12.8}, {8, 14}});
    d.polyline({{8, 4}, {11, 2.8}, {14.5, 3}, {14.5, 13}, {11, 12.8}, {8, 14}});
}

void downCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.line(1.4);
    d.polyline({{8, 4.5}, {8, 11}});
    d.polyline({{5.2, 8.4}, {8, 11.2}, {10.8, 8.4}});
}

// Corner brackets around two lines of text: reading what is on screen.
void textViewfinder(Pen& d) {
    d.line(1.3);
    d.polyline({{1.5, 5}, {1.5, 1.5}, {5, 1.5}});
    d.polyline({{11, 1.5}, {14.5, 1.5}, {14.5, 5}});
    d.polyline({{14.5, 11}, {14.5, 14.5}, {11, 14.5}});
    d.polyline({{5, 14.5}, {1.5, 14.5}, {1.5, 11}});
    d.line(1.1);
    d.polyline({{4.5, 6.5}, {11.5, 6.5}});
    d.polyline({{4.5, 9.5}, {9.5, 9.5}});
}

// ScreenSymbol falls back to this drawing by the name "circle". Without that entry in drawings(),
// paint() would show the info circle instead.
void emptyCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(2, 2, 12, 12));
}

// The recordings list's marks and actions.
void importDown(Pen& d) {
    d.line(1.2);
    // The same open box as in shareUp(), so the two symbols look like a pair; only the arrowhead
    // is at the other end of the shaft.
    d.polyline({{5.4, 6.4}, {2.8, 6.4}, {2.8, 15}, {13.2, 15}, {13.2, 6.4}, {10.6, 6.4}});
    d.polyline({{8, 1.2}, {8, 10.4}});
    d.polyline({{5.2, 7.6}, {8, 10.4}, {10.8, 7.6}});
}
void recordCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.fill();
    d.p.drawEllipse(d.box(4.6, 4.6, 6.8, 6.8));
}
void interruptedArrow(Pen& d) {
    d.line();
    d.p.drawArc(d.box(1.5, 1.5, 13, 13), 120 * 16, 300 * 16);
    d.polyline({{1.2, 3.6}, {3.3, 4.3}, {4.2, 2.2}});
    d.line(1.5);
    d.polyline({{8, 4.6}, {8, 8.8}});
    d.fill();
    d.p.drawEllipse(d.box(7.2, 10.4, 1.6, 1.6));
}

void docText(Pen& d) {
    d.line();
    // The outline cuts the corner from (9.6, 1.5) to (13, 4.9), and the next stroke adds the two
    // inner edges of the fold.
    d.polyline({{3, 1.5}, {9.6, 1.5}, {13, 4.9}, {13, 14.5}, {3, 14.5}, {3, 1.5}});
    d.polyline({{9.6, 1.5}, {9.6, 4.9}, {13, 4.9}});
    d.line(1.1);
    d.polyline({{5.4, 7.8}, {10.6, 7.8}});
    d.polyline({{5.4, 10.2}, {10.6, 10.2}});
    d.polyline({{5.4, 12.4}, {8.6, 12.4}});
}

void speakerSlash(Pen& d) {
    d.line();
    d.polyline({{1.8, 6}, {4.4, 6}, {8.2, 2.6}, {8.2, 13.4}, {4.4, 10}, {1.8, 10}, {1.8, 6}});
    d.p.drawArc(d.box(6.6, 4.6, 5.4, 6.8), -60 * 16, 120 * 16);
    d.polyline({{1.5, 1.5}, {14.5, 14.5}});
}

void plus(Pen& d) {
    d.line(1.6);
    d.polyline({{8, 2.5}, {8, 13.5}});
    d.polyline({{2.5, 8}, {13.5, 8}});
}

// Wraps a drawing written for a Pen into a function with the plain signature of Drawing, so that
// the table can hold both kinds as simple function pointers.
template <void (*Draw)(Pen&)>
void withPen(QPainter& p, const Grid& g, const QColor& c) {
    Pen pen{p, g, g.u, c};
    Draw(pen);
}

using Drawing = void (*)(QPainter&, const Grid&, const QColor&);

// The table is built at the first call, which C++ makes safe across threads, and is constant
// afterwards, so other threads may read it too. std::less<> allows a lookup by string_view without
// building a string. A symbol added to ScreenSymbol's table needs an entry here as well, or it
// shows as an empty circle when the theme has no icon for it.
const std::map<std::string, Drawing, std::less<>>& drawings() {
    static const std::map<std::string, Drawing, std::less<>> table = {
        {"info.circle", infoCircle},
        {"keyboard", keyboard},
        {"waveform", waveform},
        {"text.cursor", textCursor},
        {"pause.fill", pauseFill},
        {"play.fill", playFill},
        {"checkmark", checkmark},
        {"xmark", xmark},
        {"exclamationmark.triangle.fill", warning},
        {"checkmark.circle.fill", checkCircle},
        {"stop.fill", stopFill},
        {"mic.fill", micFill},
        {"wifi.slash", wifiSlash},
        {"iphone", iphone},
        {"laptopcomputer", laptop},
        {"globe", globe},
        {"delete.left", deleteLeft},
        {"space", space},
        {"return", returnKey},
        {"arrow.uturn.backward", uturnBackward},
        {"arrow.uturn.left", uturnLeft},
        {"arrow.right", arrowRight},
        {"arrow.down", arrowDown},
        {"sun.max.fill", sun},
        {"moon.fill", moon},
        {"doc.on.doc", docOnDoc},
        {"envelope", envelope},
        {"square.and.arrow.up", shareUp},
        {"icloud.and.arrow.down", cloudDown},
        {"ellipsis", ellipsis},
        {"power", power},
        {"house", withPen<house>},
        {"waveform.badge.mic", withPen<waveformMic>},
        {"clock", withPen<clock>},
        {"character.book.closed", withPen<book>},
        {"gearshape", withPen<gear>},
        {"exclamationmark.triangle", withPen<triangle>},
        {"arrow.clockwise.circle", withPen<refreshCircle>},
        {"play.circle", withPen<playCircle>},
        {"stop.circle", withPen<stopCircle>},
        {"waveform.badge.arrow.down", withPen<waveformDown>},
        {"trash", withPen<trash>},
        {"chevron.left", withPen<chevronLeft>},
        {"chevron.right", withPen<chevronRight>},
        {"chevron.backward", withPen<chevronLeft>},
        {"chevron.forward", withPen<chevronRight>},
        {"chart.bar", withPen<chartBar>},
        {"clock.arrow.circlepath", withPen<clockArrow>},
        {"magnifyingglass", withPen<magnifier>},
        {"arrow.up.right", withPen<arrowUpRight>},
        {"ellipsis.circle", withPen<ellipsisCircle>},
        {"text.bubble", withPen<textBubble>},
        {"character.bubble", withPen<characterBubble>},
        {"textformat", withPen<textFormat>},
        {"slider.horizontal.3", withPen<sliders>},
        {"person.text.rectangle", withPen<personCard>},
        {"text.badge.plus", withPen<textPlus>},
        {"arrow.triangle.2.circlepath", withPen<syncArrows>},
        {"circle.lefthalf.filled", withPen<halfCircle>},
        {"book", withPen<openBook>},
        {"arrow.down.circle", withPen<downCircle>},
        {"circle", withPen<emptyCircle>},
        {"text.viewfinder", withPen<textViewfinder>},
        {"square.and.arrow.down", withPen<importDown>},
        {"record.circle", withPen<recordCircle>},
        {"exclamationmark.arrow.circlepath", withPen<interruptedArrow>},
        {"doc.text", withPen<docText>},
        {"speaker.slash", withPen<speakerSlash>},
        {"plus", withPen<plus>},
        {"plus.circle.fill", plusCircleFill},
        {"equal.circle", equalCircle},
        {"xmark.circle", xmarkCircle},
        {"arrow.triangle.merge", triangleMerge},
    };
    return table;
}

}  // namespace

bool SymbolDrawing::knows(std::string_view name) { return drawings().count(name) != 0; }

void SymbolDrawing::paint(QPainter& painter, std::string_view name, const QRectF& area,
                          const QColor& color) {
    const double side = std::min(area.width(), area.height());
    if (side <= 0) return;
    // An area of 40 by 16 gives a square with a side of 16, placed 12 from the left. An empty area
    // has been turned away above.
    const QRectF square(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
    const auto& table = drawings();
    const auto it = table.find(name);
    const Drawing draw = it == table.end() ? infoCircle : it->second;
    // The drawings change the pen and brush and never put them back, so the caller's painter state
    // is saved around them.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    draw(painter, Grid{square, side / 16}, color);
    painter.restore();
}

namespace {

// Drawn symbols are kept: a settings page shows a dozen of them at every opening, and drawing
// their curves costs more than the rest of the page. Pixmaps and icons live on the GUI thread
// only; other threads draw afresh.
bool onGuiThread() {
    // Without an application object the answer is no, so nothing is kept in that case either.
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Uses the full 64-bit colour with its alpha, so that two colours differing only in transparency
// do not share an entry.
QString symbolKey(std::string_view name, const QColor& color) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) + QLatin1Char('/') +
           QString::number(color.rgba64(), 16);
}

QPixmap drawPixmap(std::string_view name, int size, const QColor& color, double ratio) {
    // Rounds up so that no edge is cut: size 17 at a ratio of 1.5 needs 25.5 and gets 26 pixels.
    const int pixels = static_cast<int>(std::ceil(size * ratio));
    QPixmap pixmap(pixels, pixels);
    // Must be set before the painter is opened, which then works in logical units; this is why the
    // area below is size by size and not counted in pixels. The fill is needed too, since a new
    // pixmap's contents are undefined.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    SymbolDrawing::paint(p, name, QRectF(0, 0, size, size), color);
    return pixmap;
}

}  // namespace

QPixmap SymbolDrawing::pixmap(std::string_view name, int size, const QColor& color,
                              double devicePixelRatio) {
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    if (!onGuiThread()) return drawPixmap(name, size, color, ratio);
    // QPixmapCache is shared by the whole application, so the prefix keeps these keys apart from
    // others. Size and ratio belong to the key because a pixmap, unlike an icon, fits only one of
    // each.
    const QString key = QStringLiteral("dovra.symbol/") + symbolKey(name, color) +
                        QLatin1Char('/') + QString::number(size) + QLatin1Char('@') +
                        QString::number(ratio);
    QPixmap kept;
    if (QPixmapCache::find(key, &kept)) return kept;
    // The cache may drop entries or refuse one at any time, so the pixmap is returned from here
    // and not read back.
    kept = drawPixmap(name, size, color, ratio);
    QPixmapCache::insert(key, kept);
    return kept;
}

QIcon SymbolDrawing::icon(std::string_view name, const QColor& color) {
    // Ten pixmaps, five sizes at two ratios. The lambda holds references to the arguments, which
    // is fine as it runs only before this function returns.
    const auto make = [&] {
        QIcon icon;
        for (int size : {16, 20, 24, 32, 48}) {
            icon.addPixmap(pixmap(name, size, color, 1.0));
            icon.addPixmap(pixmap(name, size, color, 2.0));
        }
        return icon;
    };
    if (!onGuiThread()) return make();
    // A handful of symbols in a handful of colours; the bound only guards against a program
    // that keeps changing its palette.
    // Never destroyed: icons must not outlive the application's end at exit.
    static auto* made = new std::map<QString, QIcon>;
    const QString key = symbolKey(name, color);
    auto found = made->find(key);
    if (found != made->end()) return found->second;
    // At 256 entries the whole map is emptied before the next is added, so it never holds more.
    // Icons handed out earlier stay valid, as a QIcon shares ownership of its data.
    if (made->size() >= 256) made->clear();
    return made->emplace(key, make()).first->second;
}

namespace {

// Lives as the widget's child: draws it again after each change of its colours.
class ColourFollower final : public QObject {
public:
    // Draws once right away, so callers need no first drawing of their own. Being the widget's
    // child, it is deleted along with it. The redraw function must not change the widget's
    // palette, as that would send another palette change and call it again.
    ColourFollower(QWidget* widget, std::function<void(QWidget&)> redraw)
        : QObject(widget), widget_(widget), redraw_(std::move(redraw)) {
        widget_->installEventFilter(this);
        redraw_(*widget_);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && event->type() == QEvent::PaletteChange) redraw_(*widget_);
        // The event is only watched: returning true would keep it from the widget's own handler.
        return false;
    }

private:
    QWidget* widget_;
    std::function<void(QWidget&)> redraw_;
};

}  // namespace

// A widget has at most one follower: a new call replaces the earlier function instead of adding to
// it. It must not be called for the same widget from within that function, which would delete the
// follower while its code runs.
void SymbolDrawing::followColours(QWidget* widget, std::function<void(QWidget&)> redraw) {
    // By its C++ type: without a meta-object of its own, findChildren would match every child.
    for (QObject* child : widget->children()) {
        if (auto* old = dynamic_cast<ColourFollower*>(child)) {
            delete old;
            // Deleting the follower changes the very list this loop walks, so the loop has to end
            // here; there is no second one to find.
            break;
        }
    }
    // Not lost: the constructor makes the widget its parent, which then owns it.
    new ColourFollower(widget, std::move(redraw));
}

void SymbolDrawing::setFollowingIcon(QAbstractButton* button,
                                     std::function<QIcon(const QWidget&)> make) {
    followColours(button, [make = std::move(make)](QWidget& widget) {
        // The cast holds because the follower passes back the widget it was made for, here the
        // button.
        static_cast<QAbstractButton&>(widget).setIcon(make(widget));
    });
}

namespace {

// A label that keeps its symbol as tall as one line of its own font. It handles its change events
// itself and so needs no ColourFollower.
class LineTallSymbol final : public QLabel {
public:
    LineTallSymbol(std::function<QPixmap(QLabel&, int)> draw, QWidget* parent)
        : QLabel(parent), draw_(std::move(draw)) {
        setObjectName(QStringLiteral("symbol"));
        // Has to come after draw_ is set; the function gets this label while it is still being
        // built, with only the QLabel part and its name in place.
        redraw();
    }

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        // A new font changes the line height and a new palette the colours; either one makes the
        // pixmap out of date.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
            redraw();
        }
    }

private:
    void redraw() { setPixmap(draw_(*this, fontMetrics().height())); }

    std::function<QPixmap(QLabel&, int)> draw_;
};

}  // namespace

QLabel* SymbolDrawing::lineTallLabel(std::function<QPixmap(QLabel&, int)> draw, QWidget* parent) {
    return new LineTallSymbol(std::move(draw), parent);
}

QLabel* SymbolDrawing::tintedLabel(std::string_view name, QWidget* parent) {
    // An unknown name becomes the info circle here, as in paint(), not the empty circle of
    // ScreenSymbol. The copy is needed because the function below outlives the caller's view.
    const std::string symbol(knows(name) ? name : "info.circle");
    return lineTallLabel(
        [symbol](QLabel& label, int height) {
            // The label is two units wider than its square symbol: a line height of 17 gives 19 by
            // 17. It is set at each drawing, so the size follows a change of font.
            label.setFixedSize(height + 2, height);
            return pixmap(symbol, height, label.palette().color(QPalette::Highlight),
                          label.devicePixelRatioF());
        },
        parent);
}

}  // namespace dovra
