#pragma once

#include <string_view>

class QColor;
class QIcon;
class QPixmap;

namespace dovra {

// The small line symbols of the help views, drawn by the program so they look the same on
// every desktop: "info.circle", "keyboard", "waveform" and "text.cursor". An unknown name
// draws "info.circle".
class HelpSymbol {
public:
    // A square pixmap `size` device-independent pixels wide, for the given pixel ratio.
    static QPixmap pixmap(std::string_view name, int size, const QColor& color,
                          double devicePixelRatio);
    // An icon of the symbol at the usual small sizes.
    static QIcon icon(std::string_view name, const QColor& color);
};

}  // namespace dovra
