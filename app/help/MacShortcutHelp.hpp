#pragma once

#include <QWidget>

namespace dovra {

// A short illustrated explanation of the keyboard shortcuts: three symbols (keyboard,
// waveform, text cursor), the heading "mac.shortcuts.title" and the texts
// "mac.shortcuts.help", "mac.shortcuts.help2" and "mac.shortcuts.help3" (table "Veltan").
class MacShortcutHelp final : public QWidget {
public:
    static constexpr int kSpacing = 10;

    explicit MacShortcutHelp(QWidget* parent = nullptr);
};

}  // namespace dovra
