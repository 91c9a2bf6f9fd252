#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

namespace dovra {

// The green of a finished dictation: the filled bar, its check and the bar's notices.
inline const QColor kCompletionGreen(0x34, 0xa8, 0x53);

// The completion check mark: a polyline from the left middle down to the lower third and up to
// the upper right of `rect` (y growing downwards).
namespace CheckShape {
QPainterPath path(const QRectF& rect);
// The first `fraction` (0...1) of the path's length.
QPainterPath trimmed(const QRectF& rect, double fraction);
}  // namespace CheckShape

}  // namespace dovra
