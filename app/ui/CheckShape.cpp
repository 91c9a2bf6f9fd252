/*
 * Derives the check mark's three corners from a rectangle and builds either the whole polyline or
 * a leading part of it; both use the same corners, so a fraction of 1 ends where the whole mark
 * does.
 */
#include "ui/CheckShape.hpp"

#include <QLineF>

#include <algorithm>
#include <array>
#include <cmath>

namespace dovra {

namespace {

std::array<QPointF, 3> points(const QRectF& r) {
    const double w = r.width();
    const double h = r.height();
    return {QPointF(r.left() + 0.12 * w, r.center().y()),
            QPointF(r.left() + 0.4 * w, r.bottom() - 0.15 * h),
            QPointF(r.right() - 0.08 * w, r.top() + 0.15 * h)};
}

}  // namespace

QPainterPath CheckShape::path(const QRectF& rect) {
    const auto p = points(rect);
    QPainterPath path(p[0]);
    path.lineTo(p[1]);
    path.lineTo(p[2]);
    return path;
}

QPainterPath CheckShape::trimmed(const QRectF& rect, double fraction) {
    const auto p = points(rect);
    // NaN counts as 0, because clamp would hand it on unchanged.
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    const double first = QLineF(p[0], p[1]).length();
    const double second = QLineF(p[1], p[2]).length();
    double left = (first + second) * f;
    QPainterPath path(p[0]);
    // A rectangle of zero size has no length and ends here too, before any division by a stroke's
    // length.
    if (left <= 0) return path;
    if (left <= first) {
        path.lineTo(QLineF(p[0], p[1]).pointAt(left / first));
        return path;
    }
    path.lineTo(p[1]);
    // In a 100 by 100 rectangle the strokes are about 44.8 and 87.2 long, so a fraction of 0.5
    // leaves 66.0 - 44.8 = 21.2 here, about 0.24 of the second stroke.
    left -= first;
    path.lineTo(QLineF(p[1], p[2]).pointAt(std::min(left / second, 1.0)));
    return path;
}

}  // namespace dovra
