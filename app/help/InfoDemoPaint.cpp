// The layout of the demonstrations: each topic draws itself downwards from y = 0, centred on

#include "ui/ScreenPalette.hpp"
// the strip's width, and answers its height; paint() measures once, then draws it centred.

#include "help/InfoDemo.hpp"
#include "ui/CheckShape.hpp"
#include "ui/SymbolDrawing.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace dovra::InfoDemo {

namespace {

// Text sizes in pixels, so a picture is laid out the same on every screen.
constexpr double kCallout = 12;
constexpr double kCaption = 11;
constexpr double kCaption2 = 10;
constexpr double kSmall = 9;
constexpr double kTitle2 = 20;
constexpr double kTitle = 24;
constexpr double kMargin = 6;  // kept free around the picture in the strip

// What the drawing functions share: the colours to resolve roles with and the font that sizes are
// derived from. The palette is held by reference, so a Ctx must not outlive the palette given to
// paint().
struct Ctx {
    const QPalette& palette;
    QFont base;

    QColor color(const DemoColor& c) const {
        QColor out;
        switch (c.role) {
            case DemoColor::Role::accent:
                out = palette.color(QPalette::Highlight);
                break;
            case DemoColor::Role::secondary:
                out = palette.color(QPalette::PlaceholderText);
                break;
            case DemoColor::Role::primary:
                out = palette.color(QPalette::WindowText);
                break;
            case DemoColor::Role::window:
                out = palette.color(QPalette::Window);
                break;
            case DemoColor::Role::green:
                out = kCompletionGreen;
                break;
            case DemoColor::Role::white:
                out = Qt::white;
                break;
            case DemoColor::Role::black:
                out = Qt::black;
                break;
            case DemoColor::Role::red:
                out = screenpalette::tone(screenpalette::Tone::destructive, palette);
                break;
            case DemoColor::Role::orange:
                out = screenpalette::tone(screenpalette::Tone::warning, palette);
                break;
            case DemoColor::Role::srgb:
                // fromRgb() ignores the alpha byte and gives an opaque colour, so a plain 0xRRGGBB
                // value works and `opacity` alone decides how transparent it gets.
                out = QColor::fromRgb(c.rgb);
                break;
            case DemoColor::Role::clear:
                // Returns before the alpha step, so the opacity of a clear colour has no effect.
                return Qt::transparent;
        }
        // Multiplies instead of replacing, so a palette colour that is already translucent stays
        // in proportion: alpha 0.5 with opacity 0.3 gives 0.15. The clamp keeps the result in the
        // range setAlphaF() takes.
        out.setAlphaF(static_cast<float>(std::clamp(out.alphaF() * c.opacity, 0.0, 1.0)));
        return out;
    }
    QFont font(double pixels, QFont::Weight weight = QFont::Normal, bool mono = false) const {
        QFont f = base;
        // setPixelSize() takes whole pixels, hence the rounding. Pixel sizes also replace any
        // point size that the base font carries.
        f.setPixelSize(static_cast<int>(std::lround(pixels)));
        f.setWeight(weight);
        // The desktop fonts draw their digits at one width already.
        (void)mono;
        return f;
    }
};

QString q(const std::string& text) { return QString::fromStdString(text); }

// The size the wrapped text takes within `maxWidth`. The height of 10000 is just room enough for
// the text to grow downwards; pass the alignment the drawing will use.
QSizeF textSize(const QFont& font, const QString& text, double maxWidth, int flags) {
    return QFontMetricsF(font)
        .boundingRect(QRectF(0, 0, maxWidth, 10000), flags | Qt::TextWordWrap, text)
        .size();
}

// Wraps at the width of `r`, so a rectangle narrower than the measured text would break it into
// more lines than were counted.
void text(QPainter& p, const QRectF& r, const QFont& font, const QColor& color, const QString& s,
          int flags = Qt::AlignCenter) {
    p.setFont(font);
    p.setPen(color);
    p.drawText(r, flags | Qt::TextWordWrap, s);
}

void symbol(QPainter& p, const std::string& name, const QRectF& r, const QColor& color) {
    SymbolDrawing::paint(p, name, r, color);
}

void capsule(QPainter& p, const QRectF& r, const QColor& fill) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // Half the shorter side gives fully round ends whether the capsule lies flat, as the grabber
    // does, or stands upright, as a level bar does.
    const double radius = std::min(r.width(), r.height()) / 2;
    p.drawRoundedRect(r, radius, radius);
}

void rounded(QPainter& p, const QRectF& r, double radius, const QColor& fill,
             const QColor& border = Qt::transparent, double borderWidth = 1) {
    p.setBrush(fill);
    // An invisible border drops the pen altogether, so the shape is exactly the size of `r`. A
    // real border is centred on the edge, which is why callers shrink `r` by half the border
    // width.
    if (border.alpha() == 0) {
        p.setPen(Qt::NoPen);
    } else {
        p.setPen(QPen(border, borderWidth));
    }
    p.drawRoundedRect(r, radius, radius);
}

// A row of fixed-width items, each drawn into its slot; answers the row's width.
struct Item {
    // Known before anything is drawn, so a row can be measured and centred first.
    double width;
    // Called with the item's slot, as high as the row; the item centres itself in it. The closures
    // hold the painter, context and part by reference, so draw the items before the frame or the
    // context goes away.
    std::function<void(const QRectF&)> draw;
};

double rowWidth(const std::vector<Item>& items, double spacing) {
    double w = 0;
    for (const Item& i : items) w += i.width;
    // There is one gap fewer than there are items; the maximum keeps an empty row at width 0
    // instead of minus one spacing.
    return w + spacing * std::max<double>(0, static_cast<double>(items.size()) - 1);
}

// Lays items out from `left` with no centring of its own. Use the spacing given to rowWidth(), or
// the row will not end where it was measured to.
void row(const std::vector<Item>& items, double left, double top, double height, double spacing) {
    double x = left;
    for (const Item& i : items) {
        i.draw(QRectF(x, top, i.width, height));
        x += i.width + spacing;
    }
}

// Recording dot: a red circle 8 x 8.
Item dot(QPainter& p, const Ctx& c, const DemoPart& part) {
    return {8, [&p, &c, &part](const QRectF& r) {
                p.setPen(Qt::NoPen);
                p.setBrush(c.color(part.color));
                p.drawEllipse(QRectF(r.left(), r.center().y() - 4, 8, 8));
            }};
}

// LevelBars: seven accent capsules 3 wide, spacing 3.
Item levelBarsItem(QPainter& p, const Ctx& c, const DemoPart& part) {
    // Seven bars and six gaps make 39. Bars start 6 apart, so the last runs from 36 to 39 and
    // fills the width exactly.
    return {7 * 3 + 6 * 3, [&p, &c, &part](const QRectF& r) {
                for (std::size_t i = 0; i < part.heights.size(); ++i) {
                    const double h = part.heights[i];
                    // Centred on the slot's middle, so a changing height grows both up and down.
                    capsule(
                        p,
                        QRectF(r.left() + static_cast<double>(i) * 6, r.center().y() - h / 2, 3, h),
                        c.color(part.color));
                }
            }};
}

Item symbolItem(QPainter& p, const Ctx& c, const DemoPart& part, double size) {
    // A square of side `size`, centred vertically, so symbols of different sizes line up in one
    // row.
    return {size, [&p, &c, &part, size](const QRectF& r) {
                symbol(p, part.symbol, QRectF(r.left(), r.center().y() - size / 2, size, size),
                       c.color(part.color));
            }};
}

Item textItem(QPainter& p, const Ctx& c, const DemoPart& part, const QFont& font) {
    const QString s = q(part.text);
    // Measured as a single line without wrapping, because a row item has no width limit of its
    // own.
    const double w = QFontMetricsF(font).horizontalAdvance(s);
    // The font and the converted string are captured by value, as both are locals that are gone
    // when the item is drawn.
    return {w, [&p, &c, &part, font, s](const QRectF& r) {
                text(p, r, font, c.color(part.color), s, Qt::AlignVCenter | Qt::AlignLeft);
            }};
}

// A small progress spinner: twelve spokes fading round, still.
Item spinner(QPainter& p, const Ctx& c, const DemoPart& part) {
    return {14, [&p, &c, &part](const QRectF& r) {
                const QPointF centre(r.center());
                QColor color = c.color(part.color);
                for (int i = 0; i < 12; ++i) {
                    QColor spoke = color;
                    // Alpha climbs from 0.25 at the first spoke to 1.0 at the twelfth. It replaces
                    // the alpha of the part's colour, which therefore gives the spinner its hue
                    // only.
                    spoke.setAlphaF(static_cast<float>(0.25 + 0.75 * i / 11.0));
                    p.setPen(QPen(spoke, 1.6, Qt::SolidLine, Qt::RoundCap));
                    // Spokes stand 30 degrees apart and run from radius 3.5 to 6.5, leaving the
                    // middle open.
                    const double a = i * M_PI / 6;
                    p.drawLine(centre + QPointF(3.5 * std::cos(a), 3.5 * std::sin(a)),
                               centre + QPointF(6.5 * std::cos(a), 6.5 * std::sin(a)));
                }
            }};
}

// DemoPill: a row (spacing 8, inset 12), 32 high, on a window-coloured capsule with a 1-point
// border in the primary colour at 12 %.
double pill(QPainter& p, const Ctx& c, double centre, double top, const std::vector<Item>& items) {
    // The 24 is an inset of 12 on both sides. The dictation pill while recording has items of 8,
    // 39 and 11 with two gaps of 8, so 74, and comes to 98 wide.
    const double width = rowWidth(items, 8) + 24;
    const QRectF r(centre - width / 2, top, width, 32);
    // Moved in by half a point so that the 1-point border falls inside `r`; the height left is 31,
    // and 15.5 is half of that.
    rounded(p, r.adjusted(0.5, 0.5, -0.5, -0.5), 15.5, c.color({DemoColor::Role::window}),
            c.color({DemoColor::Role::primary, 0, 0.12}));
    row(items, r.left() + 12, top, 32, 8);
    return 32;
}

const DemoPart& need(const DemoFrame& f, std::string_view name) {
    static const DemoPart none;
    const DemoPart* p = f.part(name);
    return p ? *p : none;
}

double lineHeight(const QFont& font) { return QFontMetricsF(font).height(); }

// A centred text line that wraps within `maxWidth`; answers its height.
double centredText(QPainter& p, const Ctx& c, const DemoPart& part, const QFont& font, double width,
                   double top, double maxWidth) {
    const QString s = q(part.text);
    const QSizeF size = textSize(font, s, maxWidth, Qt::AlignHCenter);
    // At least one line high even when the text measures less, so a blank line takes the same room
    // as a one-line sentence.
    const double h = std::max(size.height(), lineHeight(font));
    // The full `maxWidth` is centred and not the measured width, so the text wraps here as it did
    // in the measurement.
    text(p, QRectF((width - maxWidth) / 2, top, maxWidth, h), font, c.color(part.color), s,
         Qt::AlignHCenter | Qt::AlignTop);
    return h;
}

double drawDictation(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    std::vector<Item> items;
    // The frame holds either the recording parts or the finished ones; "dot" tells which set to
    // ask for.
    if (f.has("dot")) {
        items = {dot(p, c, need(f, "dot")), levelBarsItem(p, c, need(f, "levels")),
                 symbolItem(p, c, need(f, "stop"), kCaption)};
    } else {
        items = {symbolItem(p, c, need(f, "check"), 16),
                 textItem(p, c, need(f, "caption"), c.font(kCaption))};
    }
    // The pill's height of 32 plus a gap of 12 puts the line at y = 44.
    double y = pill(p, c, width / 2, 0, items) + 12;
    y += centredText(p, c, need(f, "line"), c.font(kCallout), width, y, width - 16);
    return y;
}

double drawRealtime(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    // At most 320 wide with 4 free on both sides: a strip of 268 gives a panel of 260 and an inner
    // width of 240.
    const double panelWidth = std::min(width - 8, 320.0);
    const double left = (width - panelWidth) / 2;
    const double inner = panelWidth - 20;
    const QFont callout = c.font(kCallout);
    const QFont caption2 = c.font(kCaption2);
    const DemoPart& transcript = need(f, "transcript");
    const QString s = q(transcript.text);
    const double textHeight =
        std::max(textSize(callout, s, inner, Qt::AlignLeft).height(), lineHeight(callout));
    const bool processing = f.has("processing");
    // Summed up in advance because the panel is painted beneath its content. The terms follow the
    // steps of `y` below: grabber 3, gap 8, text, optional processing line with its gap of 2, gap
    // 8, status row 20. Change both together.
    const double contentHeight =
        3 + 8 + textHeight + (processing ? 2 + lineHeight(caption2) : 0) + 8 + 20;
    // The extra 20 is the inset of 10 above and below the content.
    const QRectF panel(left, 0, panelWidth, contentHeight + 20);
    rounded(p, panel, 12, c.color({DemoColor::Role::window}),
            c.color({DemoColor::Role::primary, 0, 0.08}));
    double y = 10;
    capsule(p, QRectF(width / 2 - 14, y, 28, 3), c.color(need(f, "grabber").color));
    y += 3 + 8;
    text(p, QRectF(left + 10, y, inner, textHeight), callout, c.color(transcript.color), s,
         Qt::AlignLeft | Qt::AlignTop);
    y += textHeight;
    if (processing) {
        const DemoPart& line = need(f, "processing");
        y += 2;
        text(p, QRectF(left + 10, y, inner, lineHeight(caption2)), caption2, c.color(line.color),
             q(line.text), Qt::AlignLeft | Qt::AlignTop);
        y += lineHeight(caption2);
    }
    y += 8;
    std::vector<Item> status;
    // The frame carries one of three states, tested in order: recording, working, and the check as
    // the last resort.
    if (f.has("dot")) {
        status = {dot(p, c, need(f, "dot")), levelBarsItem(p, c, need(f, "levels"))};
    } else if (f.has("spinner")) {
        status = {spinner(p, c, need(f, "spinner"))};
    } else {
        status = {symbolItem(p, c, need(f, "check"), 14)};
    }
    row(status, left + 10, y, 20, 8);
    return panel.height();
}

double drawBeforeAfter(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    const DemoPart& bubble = need(f, "bubble");
    const QFont callout = c.font(kCallout);
    const QString s = q(bubble.text);
    // The 300 limits the bubble and the 16 is its own inset on two sides. A strip of 268 leaves
    // 228 for the text.
    const double maxText = std::min(width - 24, 300.0) - 16;
    QSizeF size = textSize(callout, s, maxText, Qt::AlignHCenter);
    size.setHeight(std::max(size.height(), lineHeight(callout)));
    // The bubble hugs the measured text with 8 around it, so its width follows the sentence and
    // changes between before and after.
    const QRectF box(width / 2 - size.width() / 2 - 8, 0, size.width() + 16, size.height() + 16);
    rounded(p, box, 6, c.color(bubble.background));
    text(p, box.adjusted(8, 8, -8, -8), callout, c.color(bubble.color), s, Qt::AlignCenter);
    const double y = box.height() + 8;
    const DemoPart& mark = need(f, "mark");
    symbol(p, mark.symbol, QRectF(width / 2 - 6, y, 12, 12), c.color(mark.color));
    return y + 12;
}

double drawStrength(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    std::vector<Item> badges;
    const QFont digits = c.font(kCaption, QFont::Normal, true);
    for (int n = 1; n <= 5; ++n) {
        const DemoPart& badge = need(f, "badge." + std::to_string(n));
        // The capture refers to the part inside the frame and not to the loop's own variable, so
        // the items stay valid when row() draws them after the loop.
        badges.push_back({22, [&p, &c, &badge, digits](const QRectF& r) {
                              p.setPen(Qt::NoPen);
                              p.setBrush(c.color(badge.background));
                              p.drawEllipse(r);
                              text(p, r, digits, c.color(badge.color), q(badge.text));
                          }});
    }
    // Five badges of 22 with four gaps of 6 make 134, so in a strip of 268 the row starts at 67.
    const double w = rowWidth(badges, 6);
    row(badges, (width - w) / 2, 0, 22, 6);
    const double y = 22 + 10;
    return y + centredText(p, c, need(f, "sentence"), c.font(kCallout), width, y,
                           std::min(width - 16, 300.0));
}

double drawSelection(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    const DemoPart& sentence = need(f, "sentence");
    const QFont callout = c.font(kCallout);
    const QString s = q(sentence.text);
    QSizeF size = textSize(callout, s, std::min(width - 16, 300.0) - 12, Qt::AlignHCenter);
    // Keeps the box one line high at the least, so the pill placed below it does not move up over
    // an empty sentence.
    size.setHeight(std::max(size.height(), lineHeight(callout)));
    const QRectF box(width / 2 - size.width() / 2 - 6, 0, size.width() + 12, size.height() + 12);
    rounded(p, box, 4, c.color(sentence.background));
    text(p, box.adjusted(6, 6, -6, -6), callout, c.color(sentence.color), s, Qt::AlignCenter);
    const double y = box.height() + 10;
    std::vector<Item> items = {
        symbolItem(p, c, need(f, "waveform"), 16),
        textItem(p, c, need(f, "shortcut"), c.font(kCaption, QFont::Normal, true))};
    // The spinner widens the pill by its 14 and one more gap of 8, and the pill stays centred
    // because its width is worked out from the items.
    if (f.has("spinner")) items.push_back(spinner(p, c, need(f, "spinner")));
    return y + pill(p, c, width / 2, y, items);
}

double drawOffline(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    std::vector<Item> items = {symbolItem(p, c, need(f, "wifi"), 15),
                               symbolItem(p, c, need(f, "device"), 16)};
    // The two symbols in front stay through the whole loop; what follows them changes from the
    // recording pair to the check.
    if (f.has("dot")) {
        items.push_back(dot(p, c, need(f, "dot")));
        items.push_back(levelBarsItem(p, c, need(f, "levels")));
    } else {
        items.push_back(symbolItem(p, c, need(f, "check"), 16));
    }
    double y = pill(p, c, width / 2, 0, items) + 10;
    return y + centredText(p, c, need(f, "line"), c.font(kCallout), width, y, width - 16);
}

double drawAppearance(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    // Two panels of 70 and a gap of 14 make 154, so the pair starts 77 left of the middle and the
    // second panel 84 further on.
    const double left = width / 2 - (70 * 2 + 14) / 2.0;
    int i = 0;
    for (const char* name : {"panel.light", "panel.dark"}) {
        const DemoPart& panel = need(f, name);
        const QRectF r(left + i * (70 + 14), 0, 70, 56);
        rounded(p, r, 10, c.color(panel.background));
        const DemoColor border = panel.active ? DemoColor{DemoColor::Role::accent}
                                              : DemoColor{DemoColor::Role::secondary, 0, 0.3};
        // A second pass draws the border alone. It is 2 wide and moved in by 1, so it covers the
        // outer 2 points of the fill without making the panel larger; the radius drops from 10 to
        // 9 to follow.
        rounded(p, r.adjusted(1, 1, -1, -1), 9, Qt::transparent, c.color(border), 2);
        symbol(p, panel.symbol, QRectF(r.center().x() - 11, r.center().y() - 11, 22, 22),
               c.color(panel.color));
        ++i;
    }
    return 56;
}

// KeyboardRoundKey: a 30 x 30 key, filled in the primary colour or outlined on the window.
void roundKey(QPainter& p, const Ctx& c, const QRectF& r, bool filled, const std::string& name) {
    const QColor primary = c.color({DemoColor::Role::primary});
    const QColor background = c.color({DemoColor::Role::window});
    if (filled) {
        rounded(p, r, 15, primary);
    } else {
        // The outline is 1 wide and needs the half-point inset to stay within the 30 x 30 key; the
        // filled key has no border and takes the full size.
        rounded(p, r.adjusted(0.5, 0.5, -0.5, -0.5), 14.5, background,
                c.color({DemoColor::Role::primary, 0, 0.12}));
    }
    // Filling swaps the two colours, so the symbol is cut out of a filled key in the window's
    // colour and keeps its contrast in light and dark palettes.
    const QColor ink = filled ? background : primary;
    // An empty symbol name asks for the ring, which is how the processing step marks its action
    // key.
    if (!name.empty()) {
        symbol(p, name, QRectF(r.center().x() - 6, r.center().y() - 6, 12, 12), ink);
        return;
    }
    // The ring: 70 % of a circle, 12 x 12, stroked 2 wide.
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. It starts at 90
    // degrees, the top, and the negative span of 252 degrees runs clockwise.
    p.drawArc(QRectF(r.center().x() - 6, r.center().y() - 6, 12, 12), 90 * 16,
              static_cast<int>(-0.7 * 360 * 16));
}

// From the top: the status capsule, then either the compact card or the full panel with grabber,
// keys, text line and action row. Heights are fixed sums, so a row that grows has to be added to
// `h` as well as to the steps of `cy`.
double drawKeyboard(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    const double panelWidth = std::min(width - 8, 260.0);
    const double left = (width - panelWidth) / 2;
    const double inner = panelWidth - 20;
    const QFont small = c.font(kSmall);
    const QFont caption = c.font(kCaption);

    // The status capsule.
    const DemoPart& status = need(f, "status");
    {
        const QString label = q(status.text);
        // Includes the gap of 6 between symbol and label, so a capsule without a label reserves
        // neither.
        const double textWidth =
            label.isEmpty() ? 0 : QFontMetricsF(small).horizontalAdvance(label) + 6;
        // Symbol 10, label and 20 of padding, but never below 60, so the capsule with the symbol
        // alone is still a capsule and not a dot.
        const double w = std::max(60.0, 20 + 10 + textWidth);
        const QRectF r(width / 2 - w / 2, 0, w, 18);
        p.save();
        // At opacity 0 nothing shows, yet the 18 and the gap of 8 below are still counted, so the
        // panel starts at y = 26 at every phase.
        p.setOpacity(status.opacity);
        capsule(p, r, c.color(status.background));
        const double contentWidth = 10 + textWidth;
        const double x = r.center().x() - contentWidth / 2;
        symbol(p, status.symbol, QRectF(x, 4, 10, 10), c.color(status.color));
        if (!label.isEmpty()) {
            text(p, QRectF(x + 16, 0, textWidth, 18), small, c.color(status.color), label,
                 Qt::AlignVCenter | Qt::AlignLeft);
        }
        p.restore();
    }
    double y = 18 + 8;

    if (f.has("compact")) {
        const DemoPart& card = need(f, "compact");
        // Three rows of 12 with two gaps of 3 make 42; the loop below places them 15 apart.
        const double keysHeight = 3 * 12 + 2 * 3;
        const double h = 10 + 14 + 6 + keysHeight + 6 + lineHeight(caption) + 10;
        rounded(p, QRectF(left, y, panelWidth, h), 10, c.color(card.background));
        double cy = y + 10;
        const std::vector<Item> header = {symbolItem(p, c, need(f, "compact.back"), 10),
                                          symbolItem(p, c, need(f, "compact.keyboard"), 14)};
        const double hw = rowWidth(header, 6);
        row(header, width / 2 - hw / 2, cy, 14, 6);
        cy += 14 + 6;
        const QColor key = c.color(need(f, "compact.keys").color);
        // Seven keys share the inner width less six gaps of 3: with 240 inside, each is about 31.7
        // wide.
        const double keyWidth = (inner - 6 * 3) / 7;
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 7; ++k) {
                rounded(p, QRectF(left + 10 + k * (keyWidth + 3), cy + r * 15, keyWidth, 12), 2,
                        key);
            }
        }
        cy += keysHeight + 6;
        text(p, QRectF(left + 10, cy, inner, lineHeight(caption)), caption, c.color(card.color),
             q(card.text));
        // Leaves before the save() of the full panel, so painter saves and restores stay paired on
        // this path too.
        return y + h;
    }

    const DemoPart& panel = need(f, "panel");
    const double textLine = 30;
    // Comes to 119, or 145 with the 26 above it. That is more than the 108 a 120-point strip
    // leaves, so paint() scales this picture to about 0.74.
    const double h = 10 + 3 + 6 + 18 + 6 + textLine + 6 + 30 + 10;
    // Everything from here to the last restore() is drawn at the panel's opacity, which dims the
    // idle keyboard as a whole.
    p.save();
    p.setOpacity(panel.opacity);
    rounded(p, QRectF(left, y, panelWidth, h), 10, c.color(panel.background));
    double cy = y + 10;
    capsule(p, QRectF(width / 2 - 11, cy, 22, 3), c.color(need(f, "grabber").color));
    cy += 3 + 6;
    // The key row.
    const double keyWidth = std::min(30.0, (inner - 4 * 4) / 5);
    const double keysWidth = keyWidth * 5 + 4 * 4;
    for (int i = 0; i < 5; ++i) {
        const DemoPart& key = need(f, "key." + std::to_string(i));
        const QRectF r(width / 2 - keysWidth / 2 + i * (keyWidth + 4), cy, keyWidth, 18);
        p.save();
        // setOpacity() sets the value outright and does not multiply with the one in force, so the
        // panel's share is worked in by hand: 0.35 x 0.4 leaves a faint key at 0.14 on a dimmed
        // panel.
        p.setOpacity(panel.opacity * key.opacity);
        rounded(p, r, 4, c.color(key.background));
        symbol(p, key.symbol, QRectF(r.center().x() - 5, r.center().y() - 5, 10, 10),
               c.color(key.color));
        p.restore();
    }
    cy += 18 + 6;
    // The text line, bottom-leading.
    const QRectF line(left + 10, cy, inner, textLine);
    const DemoPart& written = need(f, "text");
    // Two lines stacked up from the bottom edge with 1 between them: the notice above, the
    // inserted text below. Otherwise one text sits on the bottom edge of the same area.
    if (f.has("text.inserted")) {
        const DemoPart& inserted = need(f, "text.inserted");
        const double lh = lineHeight(caption);
        text(p, QRectF(line.left(), line.bottom() - 2 * lh - 1, inner, lh), caption,
             c.color(written.color), q(written.text), Qt::AlignLeft | Qt::AlignBottom);
        text(p, QRectF(line.left(), line.bottom() - lh, inner, lh), caption,
             c.color(inserted.color), q(inserted.text), Qt::AlignLeft | Qt::AlignBottom);
    } else {
        text(p, line, caption, c.color(written.color), q(written.text),
             Qt::AlignLeft | Qt::AlignBottom);
    }
    cy += textLine + 6;
    // The action row.
    const DemoPart& action = need(f, "action");
    const bool recording = f.has("pause");
    // The action key takes 30; recording adds the pause key with its gap and the cancel slot with
    // its gap, 94 in all.
    const double fixedWidth = 30 + (recording ? 30 + 6 + 22 + 6 : 0);
    // The wave or progress bar takes what is left. With 240 inside that is 140 while recording and
    // 204 otherwise, and in both cases the action key starts at the same x, so it does not move
    // between phases.
    const double middle = inner - fixedWidth - 6;
    double x = left + 10;
    if (recording) {
        roundKey(p, c, QRectF(x, cy, 30, 30), false, need(f, "pause").symbol);
        x += 30 + 6;
    }
    const QRectF area(x, cy + 4, middle, 22);
    if (f.has("progress")) {
        const DemoPart& progress = need(f, "progress");
        capsule(p, area, c.color(progress.background));
        // The first height is read as per cent: 60 on an area of 204 fills 122.4. With no height
        // the bar stays empty.
        const double filled =
            area.width() * (progress.heights.empty() ? 0 : progress.heights[0]) / 100.0;
        capsule(p, QRectF(area.left(), area.top(), filled, area.height()),
                c.color({DemoColor::Role::secondary, 0, 0.3}));
        text(p, area, c.font(kSmall, QFont::Medium), c.color(progress.color), q(progress.text));
    } else {
        const DemoPart& wave = need(f, "wave");
        // The 24 slots stretch with the area, 8.5 each at 204 and about 5.8 at 140, while the
        // capsules keep their width of 2 in the middle of the slot.
        const double slot = area.width() / 24;
        for (std::size_t i = 0; i < wave.heights.size(); ++i) {
            const double hh = wave.heights[i];
            capsule(p,
                    QRectF(area.left() + slot * static_cast<double>(i) + slot / 2 - 1,
                           area.center().y() - hh / 2, 2, hh),
                    c.color(wave.color));
        }
    }
    x += middle + 6;
    if (recording) {
        const DemoPart& cancel = need(f, "cancel");
        // A 12 x 12 symbol in a slot 22 wide and 30 high, hence the offsets of 5 and 9.
        symbol(p, cancel.symbol, QRectF(x + 5, cy + 9, 12, 12), c.color(cancel.color));
        x += 22 + 6;
    }
    const QRectF actionKey(x, cy, 30, 30);
    roundKey(p, c, actionKey, action.active, action.symbol);
    // Drawn last so that it lies over the row above the action key.
    if (f.has("tooltip")) {
        const DemoPart& tip = need(f, "tooltip");
        const QString label = q(tip.text);
        const double tw = QFontMetricsF(small).horizontalAdvance(label);
        // Across: inset 8, symbol 9, gap 4, label, inset 8. Down: 4, 12 and 4, so 20 high, which
        // leaves 6 between the tip and the key.
        const QSizeF size(8 + 9 + 4 + tw + 8, 4 + 12 + 4);
        // Over the key's top-trailing corner, 4 right and 26 up, kept inside the panel.
        double tx = actionKey.right() + 4 - size.width();
        // A long label grows to the left; the maximum stops it at the panel's left edge.
        tx = std::max(tx, left);
        const QRectF r(tx, actionKey.top() - 26, size.width(), size.height());
        rounded(p, r, 6, c.color(tip.background), c.color({DemoColor::Role::primary, 0, 0.15}));
        symbol(p, tip.symbol, QRectF(r.left() + 8, r.center().y() - 4.5, 9, 9), c.color(tip.color));
        text(p, QRectF(r.left() + 8 + 9 + 4, r.top(), tw + 1, r.height()), small,
             c.color(tip.color), label, Qt::AlignVCenter | Qt::AlignLeft);
    }
    // Pairs with the save() before the panel and brings back full opacity for whatever is drawn
    // next.
    p.restore();
    return y + h;
}

double drawDesktop(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    const std::vector<Item> devices = {symbolItem(p, c, need(f, "phone"), kTitle2),
                                       symbolItem(p, c, need(f, "arrow"), kCaption),
                                       symbolItem(p, c, need(f, "laptop"), kTitle)};
    // Symbols of 20, 11 and 24 with two gaps of 14 make 83. The row is as high as the largest
    // symbol, and the smaller ones centre themselves in it.
    const double dw = rowWidth(devices, 14);
    row(devices, width / 2 - dw / 2, 0, kTitle, 14);
    const double y = kTitle + 12;
    std::vector<Item> tiles;
    for (int i = 0; i < 3; ++i) {
        const DemoPart& tile = need(f, "tile." + std::to_string(i));
        tiles.push_back({34, [&p, &c, &tile](const QRectF& r) {
                             p.setPen(Qt::NoPen);
                             p.setBrush(c.color(tile.background));
                             p.drawEllipse(r);
                             symbol(p, tile.symbol,
                                    QRectF(r.center().x() - 8, r.center().y() - 8, 16, 16),
                                    c.color(tile.color));
                         }});
    }
    const double tw = rowWidth(tiles, 10);
    row(tiles, width / 2 - tw / 2, y, 34, 10);
    // The height is fixed at 24 + 12 + 34 = 70, whatever the phase.
    return y + 34;
}

double drawUsage(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    // Ten bars of 10 and nine gaps of 4 make 136; bars start 14 apart.
    const double chartWidth = 10 * 10 + 9 * 4;
    const double left = width / 2 - chartWidth / 2;
    for (int i = 0; i < 10; ++i) {
        const DemoPart& bar = need(f, "bar." + std::to_string(i));
        const double h = bar.heights.empty() ? 0 : bar.heights[0];
        // Bars stand on a common baseline at y = 42: a bar of 30 starts at 12, and the tallest,
        // 40, at 2.
        rounded(p, QRectF(left + i * 14, 42 - h, 10, h), 2, c.color(bar.color));
    }
    double y = 42 + 8;
    const double columnLeft = width / 2 - 75;
    for (const char* name : {"row.1", "row.2"}) {
        const DemoPart& detail = need(f, name);
        p.save();
        // A row not yet due is drawn at opacity 0 but still moves `y` on, so the chart stays in
        // place when the row appears.
        p.setOpacity(detail.opacity);
        capsule(p, QRectF(columnLeft, y, 26, 5), c.color(detail.background));
        capsule(p, QRectF(columnLeft + 32, y, 34, 5), c.color(detail.color));
        // The last capsule fills the column of 150: 26, gap 6, 34 and gap 6 come to 72, which
        // leaves 78.
        capsule(p, QRectF(columnLeft + 72, y, 150 - 72, 5),
                c.color({DemoColor::Role::secondary, 0, 0.2}));
        p.restore();
        y += 5 + 4;
    }
    // Takes back the gap after the last row, giving a height of 64.
    return y - 4;
}

// Runs twice for each picture, once to measure and once to paint, so the functions it calls must
// work out their height from the frame, fonts and width and keep nothing between calls.
double drawTopic(QPainter& p, const Ctx& c, const DemoFrame& f, double width) {
    switch (f.topic) {
        case InfoTopic::dictation:
            return drawDictation(p, c, f, width);
        case InfoTopic::realtime:
            return drawRealtime(p, c, f, width);
        case InfoTopic::translation:
        case InfoTopic::style:
        case InfoTopic::dictionary:
        case InfoTopic::purpose:
        case InfoTopic::reading:
            return drawBeforeAfter(p, c, f, width);
        case InfoTopic::strength:
            return drawStrength(p, c, f, width);
        case InfoTopic::selection:
            return drawSelection(p, c, f, width);
        case InfoTopic::appearance:
            return drawAppearance(p, c, f, width);
        case InfoTopic::keyboard:
            return drawKeyboard(p, c, f, width);
        case InfoTopic::offline:
            return drawOffline(p, c, f, width);
        case InfoTopic::desktop:
            return drawDesktop(p, c, f, width);
        case InfoTopic::usage:
            return drawUsage(p, c, f, width);
    }
    return 0;
}

}  // namespace

void paint(QPainter& painter, const QRectF& strip, const DemoFrame& frame,
           const QPalette& palette) {
    // An empty strip would otherwise give a negative room and a meaningless scale.
    if (strip.width() <= 0 || strip.height() <= 0) return;
    // The base font is read from the painter here, before any drawing function changes it, and
    // serves both passes.
    const Ctx ctx{palette, painter.font()};
    // Measured on a scratch image with the same fonts, so the real pass can be centred.
    double height = 0;
    {
        // One pixel is enough: what is drawn into it is thrown away, and just the returned height
        // counts. The inner block ends the measuring painter before its image goes.
        QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
        QPainter measure(&scratch);
        measure.setFont(painter.font());
        height = drawTopic(measure, ctx, frame, strip.width());
    }
    const double room = strip.height() - 2 * kMargin;
    // Shrinks but never enlarges. A height of 145 in a strip of 120 has room for 108, which gives
    // about 0.745; a height of 70 stays at 1.
    const double scale = height > room ? room / height : 1.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Set before the translation and scaling, while the strip's own coordinates are still in
    // force.
    painter.setClipRect(strip);
    // The layout width is divided by the scale so that, once shrunk, the picture is still centred
    // across the whole strip: 268 at 0.745 is laid out as about 360.
    const double width = strip.width() / scale;
    // Shares the spare height equally above and below. The picture of 145 shrinks to 108, so it
    // starts 6 down, which is kMargin.
    painter.translate(strip.left(), strip.top() + (strip.height() - height * scale) / 2);
    painter.scale(scale, scale);
    drawTopic(painter, ctx, frame, width);
    // Gives the caller back its clip, transform, font and render hints, all of which were changed
    // on the way.
    painter.restore();
}

}  // namespace dovra::InfoDemo
