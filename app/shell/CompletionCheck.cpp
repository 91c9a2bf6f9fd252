/*
 * Moves amount_ from 0 to 1 and paints that share of the check mark. Showing the widget calls
 * draw(), which starts the animation and a fallback timer; both lead to report(), where the first
 * to arrive calls onDrawn_ and later ones do nothing.
 */
#include "shell/CompletionCheck.hpp"

#include "desktop/ReduceMotion.hpp"
#include "ui/CheckShape.hpp"
#include "ui/LocalizedText.hpp"

#include <QPainter>
#include <QPen>
#include <QTimer>
#include <QVariantAnimation>

namespace dovra {

CompletionCheck::CompletionCheck(std::function<void()> onDrawn, QWidget* parent)
    : QWidget(parent), onDrawn_(std::move(onDrawn)), animation_(new QVariantAnimation(this)) {
    setFixedSize(kSide, kSide);
    setAccessibleName(veltanText("progress.done"));
    animation_->setDuration(kDrawMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        amount_ = v.toDouble();
        update();
    });
    QObject::connect(animation_, &QVariantAnimation::finished, this, [this] {
        amount_ = 1;
        update();
        report();
    });
}

void CompletionCheck::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    draw();
}

void CompletionCheck::hideEvent(QHideEvent* event) {
    // A hidden check runs no animation; it is drawn complete if it is shown again.
    if (animation_->state() == QAbstractAnimation::Running) {
        // stop() does not emit finished, so the amount is completed here and the report is left to
        // the fallback timer.
        animation_->stop();
        amount_ = 1;
    }
    QWidget::hideEvent(event);
}

void CompletionCheck::draw() {
    if (reported_) return;
    if (reduceMotion() || amount_ >= 1) {
        amount_ = 1;
        update();
        // Waits for the event loop so that onDrawn_ does not run inside showEvent.
        QTimer::singleShot(0, this, [this] { report(); });
    } else if (animation_->state() != QAbstractAnimation::Running) {
        animation_->start();
    }
    // At 160 ms this comes 40 ms after the animation's nominal end.
    QTimer::singleShot(kFallbackMs, this, [this] { report(); });
}

void CompletionCheck::report() {
    if (reported_) return;
    // Set before the call, so a callback that leads back here cannot report twice.
    reported_ = true;
    if (onDrawn_) onDrawn_();
}

void CompletionCheck::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(kCompletionGreen, 4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(CheckShape::trimmed(QRectF(rect()), amount_));
}

}  // namespace dovra
