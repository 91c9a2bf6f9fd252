/*
 * Turns a symbol name into a pixmap, an icon or a small labelled widget. Names are looked up in
 * one constant table: icon() takes the desktop theme's icon when there is one, and otherwise has
 * drawnIcon() paint the table's own drawing at several sizes in the palette's button text colour.
 * drawn() sets up the painter and a 16-unit grid, then hands both to a drawing function, to
 * HelpSymbol for entries without one, or to an empty circle for unknown names. The widget builders
 * go through the same lookup and set object and accessible names in one place.
 */
#include "screens/ScreenSymbol.hpp"

#include "help/HelpSymbol.hpp"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QPushButton>
#include <QRectF>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace dovra {

namespace {

// Drawings on a 16 by 16 grid, scaled to the pixmap; `u` is one grid unit.
struct Pen {
    // Borrowed for one drawing: the painter must stay active for as long as this object is used.
    QPainter& p;
    double u;
    QColor color;

    QPointF at(double x, double y) const { return {x * u, y * u}; }
    QRectF box(double x, double y, double w, double h) const {
        return {x * u, y * u, w * u, h * u};
    }
    // Sets up outlines, with the width in grid units: at size 32 one unit is 2, so 1.3 gives a
    // stroke of 2.6. The brush is switched off, so rectangles and ellipses drawn next stay hollow
    // until fill() is called.
    void line(double width = 1.3) {
        p.setPen(QPen(color, width * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
    }
    // Solid shapes without a stroke, so they keep exactly the size given. The state lasts until
    // the next line().
    void fill() {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    }
    // One path for all points, so the corners get the pen's round joins. The path is left open: a
    // closed shape has to repeat its first point.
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
    d.polyline({{3.5, 6.5}, {3.5, 14}, {12.5, 14}, {12.5, 6.5}});
    d.polyline({{6.5, 14}, {6.5, 10}, {9.5, 10}, {9.5, 14}});
}

void bars(Pen& d, double left, double width, double height) {
    constexpr std::array<double, 5> kBars{0.35, 0.7, 1.0, 0.6, 0.3};
    const double slot = width / kBars.size();
    d.fill();
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        // A bar is at least as high as it is wide; the corner radius is half that width, so the
        // shortest possible bar is a dot.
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
    // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock: 180 to 360 is
    // the lower half. Its lowest point is (12.5, 14.5), where the next line starts.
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

void book(Pen& d) {
    d.line();
    d.p.drawRoundedRect(d.box(3, 1.5, 10.5, 13), 1.2 * d.u, 1.2 * d.u);
    d.polyline({{5.5, 1.5}, {5.5, 14.5}});
    // "A" on the cover.
    d.line(1.0);
    d.polyline({{7.5, 10.5}, {9.5, 4.5}, {11.5, 10.5}});
    // The crossbar: at y 8.5 the legs are near x 8.2 and 10.8, so it ends on them.
    d.polyline({{8.2, 8.5}, {10.8, 8.5}});
}

void gear(Pen& d) {
    d.line(1.2);
    const QPointF c = d.at(8, 8);
    QPainterPath teeth;
    constexpr int kTeeth = 8;
    // Sixteen points 22.5 degrees apart, even ones at radius 6.8 and odd ones at 5.2, joined by
    // straight lines. The first is at (14.8, 8).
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
    // This overload takes a centre and two radii, not a box. The brush is still off, so the hub is
    // a ring.
    d.p.drawEllipse(c, 2.2 * d.u, 2.2 * d.u);
}

void triangle(Pen& d) {
    d.line();
    // The first point comes again at the end because polyline() does not close its path.
    d.polyline({{8, 1.8}, {14.8, 14}, {1.2, 14}, {8, 1.8}});
    d.polyline({{8, 6}, {8, 9.8}});
    // The dot has to be solid, so the mode changes only after all the outlines are drawn.
    d.fill();
    d.p.drawEllipse(d.at(8, 12), 0.8 * d.u, 0.8 * d.u);
}

void shareUp(Pen& d) {
    d.line();
    d.polyline({{5.5, 6.5}, {3.5, 6.5}, {3.5, 14.5}, {12.5, 14.5}, {12.5, 6.5}, {10.5, 6.5}});
    d.polyline({{8, 1.5}, {8, 10}});
    d.polyline({{5.5, 4}, {8, 1.5}, {10.5, 4}});
}

void refreshCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    d.line(1.1);
    // Starts at 60 degrees and sweeps 290 counterclockwise to 350, leaving a gap of 70 degrees at
    // the upper right. The starting end is at about (9.75, 4.97), and the arrowhead below is
    // placed beside it.
    d.p.drawArc(d.box(4.5, 4.5, 7, 7), 60 * 16, 290 * 16);
    d.polyline({{9.2, 3.6}, {10.3, 5}, {8.6, 5.8}});
}

void playCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(1.5, 1.5, 13, 13));
    // Has to follow the ring: with the brush on, the ellipse would become a full disc and swallow
    // the triangle.
    d.fill();
    QPainterPath play;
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

void copies(Pen& d) {
    d.line(1.2);
    d.p.drawRoundedRect(d.box(5, 5, 9, 10), 1.2 * d.u, 1.2 * d.u);
    // The sheet behind is an open line that stops short of the front one, since nothing here
    // erases what would show through it.
    d.polyline({{3, 11}, {2.5, 11}, {2.5, 1.5}, {10.5, 1.5}, {10.5, 3}});
}

void checkmark(Pen& d) {
    d.line(1.6);
    d.polyline({{2.5, 8.5}, {6.5, 12.5}, {13.5, 3.5}});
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
    d.polyline({{9.6, 9.6}, {14.5, 14.5}});
}

void xmark(Pen& d) {
    d.line(1.5);
    d.polyline({{3, 3}, {13, 13}});
    d.polyline({{13, 3}, {3, 13}});
}

void emptyCircle(Pen& d) {
    d.line();
    d.p.drawEllipse(d.box(2, 2, 12, 12));
}

using Drawing = void (*)(Pen&);

// One table row. The texts are string literals, so views and pointers to them stay valid for the
// whole run.
struct Symbol {
    std::string_view name;
    const char* theme;  // the freedesktop icon name; empty: none fits
    Drawing draw;       // null: one of the help views' symbols
};

// The array's length is deduced from the rows. find() returns the first match, so a second row
// with the same name would never be reached.
constexpr std::array kSymbols{
    Symbol{"house", "go-home", house},
    Symbol{"waveform.badge.mic", "audio-input-microphone", waveformMic},
    Symbol{"clock", "document-open-recent", clock},
    Symbol{"character.book.closed", "accessories-dictionary", book},
    Symbol{"gearshape", "preferences-system", gear},
    Symbol{"exclamationmark.triangle", "dialog-warning", triangle},
    Symbol{"square.and.arrow.up", "document-send", shareUp},
    Symbol{"arrow.clockwise.circle", "view-refresh", refreshCircle},
    Symbol{"play.circle", "media-playback-start", playCircle},
    Symbol{"stop.circle", "media-playback-stop", stopCircle},
    Symbol{"doc.on.doc", "edit-copy", copies},
    Symbol{"checkmark", "object-select", checkmark},
    Symbol{"waveform.badge.arrow.down", "document-save", waveformDown},
    Symbol{"trash", "edit-delete", trash},
    Symbol{"chevron.left", "go-previous", chevronLeft},
    Symbol{"chevron.right", "go-next", chevronRight},
    Symbol{"magnifyingglass", "edit-find", magnifier},
    Symbol{"xmark", "window-close", xmark},
    Symbol{"keyboard", "input-keyboard", nullptr},
    Symbol{"info.circle", "dialog-information", nullptr},
    Symbol{"waveform", "audio-x-generic", nullptr},
    Symbol{"text.cursor", "insert-text", nullptr},
};

// Exact, case-sensitive search from the top. The result points into the constant table and needs
// no owner; null means the name is unknown.
const Symbol* find(std::string_view name) {
    for (const Symbol& symbol : kSymbols) {
        if (symbol.name == name) return &symbol;
    }
    return nullptr;
}

// A symbol as tall as the text beside it, drawn again when the font or the colours change.
class SymbolImage final : public QLabel {
public:
    // The name is copied into a string because it is needed again at later redraws, when the
    // caller's view may be gone.
    SymbolImage(std::string_view name, QWidget* parent) : QLabel(parent), name_(name) {
        setObjectName(QStringLiteral("symbol"));
        redraw();
    }

protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        // Setting a pixmap changes neither font nor palette, so redraw() does not lead back here.
        if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) {
            redraw();
        }
    }

private:
    void redraw() {
        // The line height of this label's own font, which is why a font change needs a new pixmap.
        const int size = fontMetrics().height();
        setPixmap(ScreenSymbol::icon(name_, this).pixmap(QSize(size, size)));
    }

    std::string name_;
};

}  // namespace

// An empty result stands for an unknown name and makes icon() go straight to the drawing.
QString ScreenSymbol::themeName(std::string_view name) {
    const Symbol* symbol = find(name);
    return symbol ? QString::fromLatin1(symbol->theme) : QString();
}

// Also true for rows with a null drawing, which HelpSymbol paints. False does not mean drawn()
// fails: it then returns the empty circle.
bool ScreenSymbol::isDrawn(std::string_view name) { return find(name) != nullptr; }

QPixmap ScreenSymbol::drawn(std::string_view name, int size, const QColor& color,
                            double devicePixelRatio) {
    const Symbol* symbol = find(name);
    if (symbol && !symbol->draw) {
        return HelpSymbol::pixmap(name, size, color, devicePixelRatio);
    }
    // A zero or negative ratio counts as 1. Rounding up keeps the edge from being cut at
    // fractional ratios: size 15 at 1.5 is 22.5, so 23 pixels.
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const int pixels = static_cast<int>(std::ceil(size * ratio));
    QPixmap pixmap(pixels, pixels);
    // Set before the painter starts, so that it works in logical units. That is why the grid unit
    // below comes from `size` and not from `pixels`.
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    Pen pen{painter, size / 16.0, color};
    (symbol ? symbol->draw : emptyCircle)(pen);
    return pixmap;
}

// Five sizes, each at ratio 1 and 2, so QIcon can pick a close match. The colour is baked into the
// pixels: after a palette change a new icon is needed, as SymbolImage::redraw() makes one.
QIcon ScreenSymbol::drawnIcon(std::string_view name, const QColor& color) {
    QIcon icon;
    for (int size : {16, 20, 24, 32, 48}) {
        icon.addPixmap(drawn(name, size, color, 1.0));
        icon.addPixmap(drawn(name, size, color, 2.0));
    }
    return icon;
}

QIcon ScreenSymbol::icon(std::string_view name, const QWidget* colorsFrom) {
    const QString theme = themeName(name);
    // Asked first because fromTheme() gives a null icon for a name the theme lacks. A theme icon
    // keeps its own colours; the palette matters only for the drawing.
    if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) return QIcon::fromTheme(theme);
    // Without a widget the application's palette decides the colour.
    const QPalette palette = colorsFrom ? colorsFrom->palette() : QApplication::palette();
    return drawnIcon(name, palette.color(QPalette::ButtonText));
}

void ScreenSymbol::name(QWidget* widget, std::string_view key, const QString& text) {
    // The length is passed along because a string_view need not end in a zero byte.
    widget->setObjectName(QString::fromUtf8(key.data(), static_cast<int>(key.size())));
    widget->setAccessibleName(text);
}

// The button shows no words, so `text` becomes its tooltip and accessible name. The parent owns
// the button and lends its palette to the icon.
QToolButton* ScreenSymbol::iconButton(std::string_view key, const QString& text,
                                      std::string_view symbol, QWidget* parent) {
    auto* button = new QToolButton(parent);
    name(button, key, text);
    button->setToolTip(text);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(icon(symbol, parent));
    button->setIconSize(QSize(16, 16));
    return button;
}

QPushButton* ScreenSymbol::button(std::string_view key, const QString& text,
                                  std::string_view symbol, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    name(button, key, text);
    // Push buttons inside a QDialog are auto-default, and Enter could press this one by accident.
    button->setAutoDefault(false);
    // Without this check an empty symbol would be looked up as a name.
    if (!symbol.empty()) button->setIcon(icon(symbol, parent));
    return button;
}

QLabel* ScreenSymbol::plainText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // QLabel otherwise guesses the format, and text that looks like HTML would be rendered as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The row carries the key and the accessible name; the words inside it get the key plus ".text",
// so both can be found separately.
QWidget* ScreenSymbol::label(std::string_view key, const QString& text, std::string_view symbol,
                             QWidget* parent) {
    auto* row = new QWidget(parent);
    name(row, key, text);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* image = new SymbolImage(symbol, row);
    QLabel* words = plainText(text, row);
    words->setObjectName(row->objectName() + QStringLiteral(".text"));
    layout->addWidget(image);
    layout->addWidget(words);
    // Takes up the spare width, so image and words stay together at the leading edge.
    layout->addStretch();
    return row;
}

}  // namespace dovra
