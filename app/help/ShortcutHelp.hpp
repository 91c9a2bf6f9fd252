#pragma once

#include <QWidget>

namespace dovra {

// A short illustrated explanation of the keyboard shortcuts: three symbols (keyboard,
// waveform, text cursor), the heading "mac.shortcuts.title" and the texts
// "mac.shortcuts.help", "mac.shortcuts.help2" and "mac.shortcuts.help3" (table "Veltan").
class ShortcutHelp final : public QWidget {
public:
    static constexpr int kSpacing = 10;

    explicit ShortcutHelp(QWidget* parent = nullptr);
};

}  // namespace dovra
