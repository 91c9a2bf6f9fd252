#pragma once

#include <functional>
#include <string_view>

class QAbstractButton;
class QColor;
class QIcon;
class QLabel;
class QPainter;
class QPixmap;
class QRectF;
class QWidget;

namespace dovra {

// The system symbols the program shows, drawn by the program as line drawings so they look the
// same on every desktop: "info.circle", "keyboard", "waveform", "text.cursor", the recording
// bar's marks ("pause.fill", "play.fill", "checkmark", "xmark", "checkmark.circle.fill",
// "exclamationmark.triangle.fill") and the info demonstrations' symbols ("stop.fill",
// "mic.fill", "wifi.slash", "iphone", "laptopcomputer", "globe", "delete.left", "space",
// "return", "arrow.uturn.backward", "arrow.uturn.left", "arrow.right", "arrow.down",
// "sun.max.fill", "moon.fill", "doc.on.doc", "envelope", "square.and.arrow.up", "ellipsis",
// "power"), and the screens' own ("house", "waveform.badge.mic", "clock",
// "character.book.closed", "gearshape", "exclamationmark.triangle", "arrow.clockwise.circle",
// "play.circle", "stop.circle", "waveform.badge.arrow.down", "trash", "chevron.left",
// "chevron.right", "magnifyingglass", "text.viewfinder", the recordings list's
// "square.and.arrow.down", "record.circle", "exclamationmark.arrow.circlepath", "doc.text" and
// "speaker.slash", and "circle", an empty one). The one painter of symbols.
// An unknown name draws "info.circle".
class SymbolDrawing {
public:
    // Whether `name` has a drawing of its own.
    static bool knows(std::string_view name);
    // Draws the symbol into `area` (centred in it as a square), in `color`.
    static void paint(QPainter& painter, std::string_view name, const QRectF& area,
                      const QColor& color);
    // A square pixmap `size` device-independent pixels wide, for the given pixel ratio.
    static QPixmap pixmap(std::string_view name, int size, const QColor& color,
                          double devicePixelRatio);
    // An icon of the symbol at the usual small sizes.
    static QIcon icon(std::string_view name, const QColor& color);
    // Sets `button`'s icon from `make` now and again whenever its colours change (a dark
    // theme turned on while the window is open), so a drawing never stays in the old colour.
    static void setFollowingIcon(QAbstractButton* button,
                                 std::function<QIcon(const QWidget&)> make);
    // Runs `redraw` on `widget` now and again whenever its colours change; a later call for the
    // same widget replaces the earlier one.
    static void followColours(QWidget* widget, std::function<void(QWidget&)> redraw);
    // A label showing the symbol at the height of its text in the highlight colour, drawn again
    // when the font or colours change: a settings row's symbol.
    static QLabel* tintedLabel(std::string_view name, QWidget* parent);
    // A label showing what `draw` gives for its text's height, drawn again when the font or
    // colours change. `draw` may also size the label.
    static QLabel* lineTallLabel(std::function<QPixmap(QLabel& label, int height)> draw,
                                 QWidget* parent);
};

}  // namespace dovra
