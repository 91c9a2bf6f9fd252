/*
 * Draws the progress row of the shell and reports it to assistive technology as a single progress
 * element. A call to `set` stores the raw progress, swaps the text for a check mark when the
 * finished flag flips, and then either animates the fill from where it stands or, while hidden,
 * jumps to the target. The animation writes `shown_`, which the nested track reads back when it
 * paints, so the drawn value may lag behind `progress_` for the length of a fill. Clamping happens
 * where the value is used, so `progress_` may hold a number out of range or not-a-number.
 */
#include "shell/ProcessingBar.hpp"

#include "shell/CompletionCheck.hpp"
#include "ui/CheckShape.hpp"
#include "ui/LocalizedText.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace dovra {

namespace {

double clampedProgress(double progress) {
    // `std::clamp` would hand not-a-number straight back, and rounding that to an integer has no
    // defined result.
    if (std::isnan(progress)) return 0;
    return std::clamp(progress, 0.0, 1.0);
}

QString processingText() { return defaultText("bar.processing"); }

// The whole row as one element: its children are not offered.
class ProcessingBarAccessible : public QAccessibleWidget {
public:
    explicit ProcessingBarAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::ProgressBar) {}
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        // The cast holds because the factory below creates this interface for a `ProcessingBar`
        // and nothing else.
        const auto* bar = static_cast<const ProcessingBar*>(widget());
        if (t == QAccessible::Name) return processingText();
        if (t == QAccessible::Value) {
            return QString::fromStdString(ProcessingBar::percentText(bar->progress()));
        }
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    (void)className;
    // The class has no Q_OBJECT macro, so `className` names a Qt base class; the dynamic cast is
    // what tells this widget apart. Null lets Qt go on to its other factories.
    if (auto* bar = dynamic_cast<ProcessingBar*>(object)) return new ProcessingBarAccessible(bar);
    return nullptr;
}

}  // namespace

class ProcessingBar::Track : public QWidget {
public:
    explicit Track(ProcessingBar* bar) : QWidget(bar), bar_(bar) {
        setFixedHeight(kTrackHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double r = height() / 2.0;
        QColor back = palette().color(QPalette::PlaceholderText);
        back.setAlphaF(0.2f);
        p.setBrush(back);
        p.drawRoundedRect(QRectF(rect()), r, r);
        p.setBrush(bar_->finished_ ? kCompletionGreen : palette().color(QPalette::Highlight));
        p.drawRoundedRect(QRectF(0, 0, fillWidth(bar_->shown_, width()), height()), r, r);
    }

private:
    ProcessingBar* bar_;
};

ProcessingBar::ProcessingBar(QWidget* parent)
    : QWidget(parent),
      row_(new QHBoxLayout(this)),
      label_(new QLabel(processingText(), this)),
      track_(new Track(this)),
      fill_(new QVariantAnimation(this)) {
    // A function-local static installs the factory once per process, however many bars are
    // created.
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(10);
    row_->addWidget(label_, 0, Qt::AlignVCenter);
    row_->addWidget(track_, 1, Qt::AlignVCenter);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    fill_->setDuration(kFillMs);
    fill_->setEasingCurve(QEasingCurve::Linear);
    QObject::connect(fill_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        shown_ = v.toDouble();
        track_->update();
    });
}

int ProcessingBar::percent(double progress) {
    // For example, 0.125 gives 12.5, which rounds to 13.
    return static_cast<int>(std::lround(clampedProgress(progress) * 100));
}

std::string ProcessingBar::percentText(double progress) {
    return std::to_string(percent(progress)) + "%";
}

double ProcessingBar::fillWidth(double progress, double width) {
    // On a track 100 wide, 0.02 would give 2 and is raised to 6. That equals the track height, so
    // the smallest fill is a round dot.
    return std::max(width * clampedProgress(progress), kMinimumFill);
}

void ProcessingBar::set(double progress, bool finished, bool compact,
                        std::function<void()> onCheckDrawn) {
    (void)compact;  // the one-row layout is the only one the bar uses
    onCheckDrawn_ = std::move(onCheckDrawn);
    if (finished != finished_) {
        finished_ = finished;
        if (finished) {
            // A new check for each finish: it draws and reports anew.
            check_ = new CompletionCheck(
                [this] {
                    // The member is read when the check has been drawn, so a callback passed by a
                    // later `set` replaces the earlier one without restarting the check.
                    if (onCheckDrawn_) onCheckDrawn_();
                },
                this);
            label_->hide();
            row_->insertWidget(0, check_, 0, Qt::AlignVCenter);
            check_->show();
        } else {
            delete check_;
            check_ = nullptr;
            row_->insertWidget(0, label_, 0, Qt::AlignVCenter);
            label_->show();
        }
        track_->update();
    }
    const double target = clampedProgress(progress);
    // Values that clamp alike, such as 1.0 and 1.2, start no new fill. A switch to or from
    // not-a-number still counts as a change, though it may draw the same.
    const bool changed =
        target != clampedProgress(progress_) || std::isnan(progress) != std::isnan(progress_);
    progress_ = progress;
    if (changed) {
        if (QAccessible::isActive()) {
            QAccessibleValueChangeEvent event(this, QString::fromStdString(percentText(progress)));
            QAccessible::updateAccessibility(&event);
        }
        fill_->stop();
        if (isVisible()) {
            // Starting from the drawn value rather than the last target keeps the fill from
            // jumping when progress arrives in mid-animation.
            fill_->setStartValue(shown_);
            fill_->setEndValue(target);
            fill_->start();
        } else {
            shown_ = target;
            track_->update();
        }
    }
}

void ProcessingBar::hideEvent(QHideEvent* event) {
    if (fill_->state() == QAbstractAnimation::Running) {
        fill_->stop();
        // Stopping does not deliver the end value, so it is set by hand and the bar reappears at
        // its target.
        shown_ = clampedProgress(progress_);
    }
    QWidget::hideEvent(event);
}

}  // namespace dovra
