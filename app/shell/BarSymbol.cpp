#include "shell/BarSymbol.hpp"

#include "help/HelpSymbol.hpp"

#include <QColor>
#include <QIcon>

namespace dovra {

QIcon BarSymbol::icon(const std::string& symbol, const QColor& color) {
    return HelpSymbol::icon(symbol, color);
}

}  // namespace dovra
