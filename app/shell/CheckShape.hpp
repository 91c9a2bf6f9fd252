#pragma once

#include <QPainterPath>
#include <QRectF>

namespace dovra {

// The completion check mark: a polyline from the left middle down to the lower third and up to
// the upper right of `rect` (y growing downwards).
namespace CheckShape {
QPainterPath path(const QRectF& rect);
// The first `fraction` (0...1) of the path's length.
QPainterPath trimmed(const QRectF& rect, double fraction);
}  // namespace CheckShape

}  // namespace dovra
