/*
 * Hands the symbol's name and colour to SymbolDrawing and returns its icon.
 */
#include "shell/BarSymbol.hpp"

#include "ui/SymbolDrawing.hpp"

#include <QColor>
#include <QIcon>

namespace dovra {

QIcon BarSymbol::icon(const std::string& symbol, const QColor& color) {
    return SymbolDrawing::icon(symbol, color);
}

}  // namespace dovra
