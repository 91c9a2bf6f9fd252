/*
 * Draws a row of bars whose heights ease towards the latest level. setLevel stores the clamped
 * level and starts the animation; its valueChanged signal moves shown_ and asks for a repaint, and
 * paintEvent reads both values. level_ is the target and shown_ what is drawn, and the two meet
 * when the animation ends or the widget is hidden.
 */
#include "shell/LevelMeter.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPalette>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace dovra {

namespace {

// The meter is decoration: assistive technology is told it is not there to be read.
class LevelMeterAccessible : public QAccessibleWidget {
public:
    explicit LevelMeterAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::NoRole) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* accessibleFactory(const QString&, QObject* object) {
    if (auto* meter = dynamic_cast<LevelMeter*>(object)) return new LevelMeterAccessible(meter);
    return nullptr;
}

}  // namespace

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent), animation_(new QVariantAnimation(this)) {
    // A function-local static, so the factory is installed with the first meter and not again for
    // later ones.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
    animation_->setDuration(kAnimationMs);
    animation_->setEasingCurve(QEasingCurve::Linear);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        update();
    });
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QSize LevelMeter::sizeHint() const {
    // Nine bars and eight gaps of 3 make 51 wide, by 22 high.
    const double width = weights.size() * kBarWidth + (weights.size() - 1) * kSpacing;
    return QSize(static_cast<int>(std::ceil(width)), static_cast<int>(kFrameHeight));
}

double LevelMeter::clampedLevel(double level) {
    // std::clamp would let not-a-number through, since its comparisons are false.
    if (std::isnan(level)) return 0;
    return std::clamp(level, 0.0, 1.0);
}

double LevelMeter::barHeight(double level, std::size_t index) {
    const double l = clampedLevel(level);
    // At level 0.5 the bar of weight 1.0 gets 0.7 × 18 + 4 = 16.6. The 4 leaves a stub at silence,
    // and the cap of 1 holds the height to 22, that of the frame.
    return std::min(l * 1.4 * weights.at(index), 1.0) * 18 + 4;
}

bool LevelMeter::isLoud(double level) { return clampedLevel(level) > kQuietLevel; }

QColor LevelMeter::barColor(double level, const QPalette& palette) {
    QColor color = palette.color(QPalette::WindowText);
    if (!isLoud(level)) {
        color = palette.color(QPalette::PlaceholderText);
        color.setAlphaF(0.4f);
    }
    return color;
}

void LevelMeter::setLevel(float level) {
    const double target = clampedLevel(level);
    level_ = static_cast<float>(target);
    // While the animation runs, shown_ may equal the new target just in passing, so it must still
    // be stopped.
    if (target == shown_ && animation_->state() != QAbstractAnimation::Running) return;
    animation_->stop();
    // Hidden, nothing is drawn: take the value without running a timer.
    if (!isVisible()) {
        shown_ = target;
        return;
    }
    // Starting from what is shown avoids a jump when a level arrives mid-animation.
    animation_->setStartValue(shown_);
    animation_->setEndValue(target);
    animation_->start();
}

void LevelMeter::hideEvent(QHideEvent* event) {
    animation_->stop();
    // The stopped animation may have left shown_ halfway; taking the target lets the meter
    // reappear at the present level.
    shown_ = level_;
    QWidget::hideEvent(event);
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The colour follows the level the model published, the heights the animation.
    p.setBrush(barColor(level_, palette()));
    const double top = (height() - kFrameHeight) / 2;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double h = barHeight(shown_, i);
        const QRectF bar(i * (kBarWidth + kSpacing), top + (kFrameHeight - h) / 2, kBarWidth, h);
        p.drawRoundedRect(bar, kBarWidth / 2, kBarWidth / 2);
    }
}

}  // namespace dovra
