#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>

namespace dovra {

// The popup of the info buttons: a frame with a scroll area holding its content, a fixed width,
// as tall as the content unless the screen is shorter (then the content scrolls). It sits
// beside its button, on the screen and off the button: below it, else above it, else to its
// side. A click outside or Escape closes it; a click on the button that opened it only closes
// it (the press is not handed on to open it again). It deletes itself when closed. Main thread.
class InfoPopover final : public QFrame {
public:
    static constexpr int kScreenGap = 8;
    static constexpr int kButtonGap = 4;

    // Opens a popover `width` wide for `button` with `content` (it takes the content);
    // `onClosed` runs once when it closes.
    static InfoPopover* open(QWidget* button, QWidget* content, int width,
                             std::function<void()> onClosed);

    // The button is going: its closing tells nobody.
    void forget() { onClosed_ = nullptr; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    InfoPopover(QWidget* owner, std::function<void()> onClosed);
    // Answers whether the whole content fits.
    bool place(int width, int wantedHeight);

    QPointer<QWidget> owner_;
    std::function<void()> onClosed_;
};

}  // namespace dovra
