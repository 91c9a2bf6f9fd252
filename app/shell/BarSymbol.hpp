#pragma once

#include <string>

class QColor;
class QIcon;

namespace dovra {

// The recording bar's symbols: "pause.fill", "play.fill", "checkmark", "xmark",
// "exclamationmark.triangle.fill" and "checkmark.circle.fill", in `color`, drawn by the one
// symbol painter of the help views so each mark has one drawing.
namespace BarSymbol {
QIcon icon(const std::string& symbol, const QColor& color);
}

}  // namespace dovra
