#pragma once

#include <QWidget>

#include <string>

namespace dovra {

// The header of a settings section: its title (table "Veltan") and, beside it, the info button
// of `topic`. The title label is named `titleKey`; the row is named `titleKey` + ".header".
// Main thread only.
QWidget* sectionHeader(const std::string& titleKey, const std::string& topic,
                       QWidget* parent = nullptr);

}  // namespace dovra
