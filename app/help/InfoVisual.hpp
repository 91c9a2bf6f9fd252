#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>

#include "help/InfoDemo.hpp"
#include "help/InfoTopic.hpp"

namespace dovra {

class Clock;

// The looping demonstration at the top of an info card. The step comes from the clock's date
// (seconds since 2001 / 0.55), so a card starts inside its loop and two cards of one topic agree.
// While shown and motion is not reduced, a timer on the clock redraws every 0.55 s from the
// moment it was shown and blends each change over 0.35 s (frames every 1/30 s); hidden, it
// keeps no timer. Under reduce motion it draws the topic's static step once. Each phase's
// picture is drawn once into a pixmap at the screen's pixel ratio. Main thread only.
class InfoVisual final : public QWidget {
    Q_OBJECT

public:
    // `clock`: the system clock when null.
    explicit InfoVisual(InfoTopic topic, std::shared_ptr<const Clock> clock = nullptr,
                        QWidget* parent = nullptr);
    ~InfoVisual() override;

    InfoTopic topic() const;
    // The step and frame drawn now (the blend's target while blending).
    std::int64_t step() const;
    const DemoFrame& frame() const;
    bool motionReduced() const;
    bool blending() const;
    // The scheme the usage colours follow: dark when the window colour is darker than the text.
    ColorScheme scheme() const;
    static ColorScheme schemeOf(const QPalette& palette);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct State;
    // Starts over from now: reads the motion switch, draws the step the clock gives (or the
    // static one) without a blend, and arms the timer unless motion is reduced.
    void restart();
    void arm();
    void fired(std::uint64_t generation);
    void stopTimer();

    std::unique_ptr<State> d_;
};

}  // namespace dovra
