/*
 * Turns two fixed sets of colours into Qt palettes and picks the light or dark form of a tone.
 * light() and dark() each fill a Colors and pass it to paletteOf(), which alone maps those fields
 * to palette roles. A palette carries no mark of its look: isDark() works it out again from the
 * window and text colours, and the palette overload of tone(), and through it withText(), rest on
 * that answer. Nothing is stored between calls, so a result depends on its arguments alone.
 */
#include "ui/ScreenPalette.hpp"

namespace dovra::screenpalette {
namespace {

// The order of the fields matters: light() and dark() use designated initializers, which must name
// them in the order declared here. A field left out there still compiles and becomes an invalid
// QColor.
struct Colors {
    QColor window, text, base, alternateBase, button, highlight, highlightedText, placeholder, link,
        disabledText, toolTip, toolTipText, light, mid, dark, shadow, bright;
};

QPalette paletteOf(const Colors& c) {
    QPalette palette;
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.base);
    palette.setColor(QPalette::AlternateBase, c.alternateBase);
    palette.setColor(QPalette::ToolTipBase, c.toolTip);
    palette.setColor(QPalette::ToolTipText, c.toolTipText);
    palette.setColor(QPalette::PlaceholderText, c.placeholder);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.button);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::BrightText, c.bright);
    palette.setColor(QPalette::Link, c.link);
    palette.setColor(QPalette::LinkVisited, c.link);
    palette.setColor(QPalette::Highlight, c.highlight);
    palette.setColor(QPalette::HighlightedText, c.highlightedText);
    palette.setColor(QPalette::Light, c.light);
    palette.setColor(QPalette::Midlight, c.button);
    palette.setColor(QPalette::Mid, c.mid);
    palette.setColor(QPalette::Dark, c.dark);
    palette.setColor(QPalette::Shadow, c.shadow);
    // The two-argument setColor above writes all colour groups at once, so these overrides for the
    // disabled group must come after it, or the normal text colour would replace them.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, c.disabledText);
    }
    palette.setColor(QPalette::Disabled, QPalette::Highlight, c.mid);
    return palette;
}

}  // namespace

// The bright colour comes from the bool overload of tone(), since there is no palette yet from
// which isDark() could tell the look.
QPalette light() {
    return paletteOf({.window = QColor(0xec, 0xec, 0xec),
                      .text = QColor(0x1d, 0x1d, 0x1f),
                      .base = QColor(0xff, 0xff, 0xff),
                      .alternateBase = QColor(0xf4, 0xf5, 0xf5),
                      .button = QColor(0xf6, 0xf6, 0xf6),
                      .highlight = QColor(0x0a, 0x64, 0xd8),
                      .highlightedText = QColor(0xff, 0xff, 0xff),
                      .placeholder = QColor(0x80, 0x80, 0x85),
                      .link = QColor(0x0a, 0x64, 0xd8),
                      .disabledText = QColor(0xa8, 0xa8, 0xaa),
                      .toolTip = QColor(0xff, 0xff, 0xe8),
                      .toolTipText = QColor(0x1d, 0x1d, 0x1f),
                      .light = QColor(0xff, 0xff, 0xff),
                      .mid = QColor(0xb8, 0xb8, 0xb8),
                      .dark = QColor(0x9a, 0x9a, 0x9a),
                      .shadow = QColor(0x6e, 0x6e, 0x6e),
                      .bright = tone(Tone::destructive, false)});
}

QPalette dark() {
    return paletteOf({.window = QColor(0x2b, 0x2b, 0x2d),
                      .text = QColor(0xf2, 0xf2, 0xf7),
                      .base = QColor(0x1e, 0x1e, 0x20),
                      .alternateBase = QColor(0x2a, 0x2a, 0x2c),
                      .button = QColor(0x3a, 0x3a, 0x3c),
                      .highlight = QColor(0x2a, 0x7f, 0xff),
                      .highlightedText = QColor(0xff, 0xff, 0xff),
                      .placeholder = QColor(0x98, 0x98, 0x9f),
                      .link = QColor(0x4c, 0x9d, 0xff),
                      .disabledText = QColor(0x6c, 0x6c, 0x70),
                      .toolTip = QColor(0x3a, 0x3a, 0x3c),
                      .toolTipText = QColor(0xf2, 0xf2, 0xf7),
                      .light = QColor(0x4a, 0x4a, 0x4c),
                      .mid = QColor(0x24, 0x24, 0x26),
                      .dark = QColor(0x18, 0x18, 0x1a),
                      .shadow = QColor(0x00, 0x00, 0x00),
                      .bright = tone(Tone::destructive, true)});
}

// Compares lightness on a scale of 0 to 255, so it also works for palettes not made here. light()
// has a window of 236 and text of 30, which gives false; dark() has about 44 and 244, which gives
// true. Equal values count as light.
bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() <
           palette.color(QPalette::WindowText).lightness();
}

QColor tone(Tone tone, bool dark) {
    switch (tone) {
        case Tone::destructive:
            return dark ? QColor(0xff, 0x6b, 0x5f) : QColor(0xd9, 0x30, 0x25);
        case Tone::warning:
            return dark ? QColor(0xff, 0xa6, 0x3d) : QColor(0xe3, 0x74, 0x00);
        case Tone::positive:
            return dark ? QColor(0x5c, 0xc9, 0x7b) : QColor(0x34, 0xa8, 0x53);
        case Tone::accent:
            return dark ? QColor(96, 165, 250) : QColor(37, 99, 235);
        case Tone::accentStrong:
            return dark ? QColor(191, 219, 254) : QColor(30, 58, 138);
        case Tone::accentSoft:
            return dark ? QColor(58, 90, 140) : QColor(180, 203, 244);
    }
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point at a Tone added without colours. Such a value would get an invalid QColor here.
    return {};
}

QColor tone(Tone which, const QPalette& palette) { return tone(which, isDark(palette)); }

QColor secondaryText(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

QPalette withText(QPalette palette, Tone which) {
    // Must run before the loop: tone() judges the look by WindowText, which the loop replaces.
    const QColor colour = tone(which, palette);
    // The disabled group is left out, so a disabled control keeps its greyed text instead of the
    // tone.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::ButtonText, colour);
        palette.setColor(group, QPalette::WindowText, colour);
        palette.setColor(group, QPalette::Text, colour);
    }
    return palette;
}

}  // namespace dovra::screenpalette
