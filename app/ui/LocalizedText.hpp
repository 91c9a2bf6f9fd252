#pragma once

#include <QString>

#include <string_view>

#include "foundation/Localization.hpp"

namespace dovra {

// A widget's text from the application's table "Veltan".
inline QString veltanText(std::string_view key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppTable));
}

// A widget's text from the application's default table.
inline QString defaultText(std::string_view key) {
    return QString::fromStdString(l10n::text(key, l10n::kAppDefaultTable));
}

}  // namespace dovra
