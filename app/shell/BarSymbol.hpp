#pragma once

#include <string>

class QColor;
class QIcon;

namespace dovra {

// The recording bar's symbols, drawn by the program so every desktop shows the same marks:
// "pause.fill", "play.fill", "checkmark", "xmark", "exclamationmark.triangle.fill" and
// "checkmark.circle.fill", in `color`.
namespace BarSymbol {
QIcon icon(const std::string& symbol, const QColor& color);
}

}  // namespace dovra
