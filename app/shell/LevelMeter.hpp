#pragma once

#include <QWidget>

#include <array>

class QVariantAnimation;

namespace dovra {

// Nine bars that follow the input level, each weighted so the row reads like a voice.
class LevelMeter : public QWidget {
public:
    static constexpr std::array<double, 9> weights{0.35, 0.55, 0.8, 1.0, 0.7, 0.9, 0.6, 0.45, 0.3};
    static constexpr double kBarWidth = 3;
    static constexpr double kSpacing = 3;
    static constexpr double kFrameHeight = 22;
    // The primary colour only above this level; below it the bars stay faint.
    static constexpr double kQuietLevel = 0.02;
    static constexpr int kAnimationMs = 80;

    explicit LevelMeter(QWidget* parent = nullptr);

    // Heights follow with a short linear animation.
    void setLevel(float level);
    float level() const { return level_; }

    // The level as drawn: clamped to 0...1, not-a-number as 0.
    static double clampedLevel(double level);
    // Bar `index`'s height in points: min(l × 1.4 × w, 1) × 18 + 4.
    static double barHeight(double level, std::size_t index);
    // Whether the bars take the primary colour (else the faint one).
    static bool isLoud(double level);
    // What the bars show this moment (the animation's current value).
    double shownLevel() const { return shown_; }
    // The colour of the bars at `level` in `palette`.
    static QColor barColor(double level, const QPalette& palette);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    float level_ = 0;
    double shown_ = 0;
    QVariantAnimation* animation_;
};

}  // namespace dovra
