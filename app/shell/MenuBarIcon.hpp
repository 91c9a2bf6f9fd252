#pragma once

#include <string>

class QIcon;

namespace dovra {

// The tray item's image, drawn at run time from the symbol's shapes (IconDrawing) for the symbol
// the bar state chooses:
// "waveform" (idle), "waveform.circle.fill" (recording), "ellipsis.circle" (processing).
// Unknown symbols draw as "waveform".
class MenuBarIcon {
public:
    static QIcon icon(const std::string& symbol);
};

}  // namespace dovra
