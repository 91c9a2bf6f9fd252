#pragma once

#include <QColor>
#include <QPalette>

// The program's colours, in one place for every screen: the light and dark palettes and the
// few colours a palette has no role for. Screens take colours from here or from their
// palette's roles, never as literals of their own, so light and dark stay alike everywhere.
namespace dovra::screenpalette {

QPalette light();
QPalette dark();

// Whether `palette` reads light on dark (its window darker than its text).
bool isDark(const QPalette& palette);

// A colour with a light and a dark form.
enum class Tone {
    destructive,  // deleting, discarding, a failure
    warning,      // something that needs a look but lost nothing
    positive,     // something added or done
    accent,       // the chart's bars and highlighted figures
    accentStrong,
    accentSoft,
};

QColor tone(Tone tone, bool dark);
QColor tone(Tone tone, const QPalette& palette);

// Texts that say less than their neighbours: the palette's placeholder colour.
QColor secondaryText(const QPalette& palette);

// A palette whose button and window texts are `tone`, for a destructive or warning control.
QPalette withText(QPalette palette, Tone tone);

}  // namespace dovra::screenpalette
