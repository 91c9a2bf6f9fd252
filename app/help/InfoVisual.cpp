/*
 * Plays a stepped picture demo for one topic, drawing each phase from a cached pixmap and fading
 * between phases. Showing the widget runs restart, which arms a timer; each firing moves the step
 * on if it is due, repaints and arms the next, until hiding breaks the chain. With reduced motion
 * one static step is drawn and no timer runs. The state belongs to the main thread, so the clock's
 * callback only posts to it.
 */
#include "help/InfoVisual.hpp"

#include "desktop/ReduceMotion.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Subscription.hpp"
#include "foundation/SystemClock.hpp"
#include "foundation/TimerHandle.hpp"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <map>

namespace dovra {

namespace {

// With firings on time, a fade of 350 ms ends 200 ms before the next step at 550 ms. kFrame, about
// 30 wakes a second, paces only the fade.
const Clock::Duration kStep = std::chrono::milliseconds(550);
const Clock::Duration kBlend = std::chrono::milliseconds(350);
const Clock::Duration kFrame = std::chrono::microseconds(33333);
constexpr double kCorner = 12;

}  // namespace

struct InfoVisual::State {
    InfoTopic topic;
    std::shared_ptr<const Clock> clock;
    bool shown = false;
    bool reduced = false;
    std::int64_t step = 0;
    DemoFrame frame;
    ColorScheme scheme = ColorScheme::light;

    // The timer: one pending at a time; a firing from an older one finds another generation.
    TimerHandle timer;
    std::uint64_t generation = 0;
    Clock::TimePoint nextStepAt{};

    // The blend from the previous picture to the current one.
    bool blending = false;
    Clock::TimePoint blendStart{};
    QPixmap previous;

    // Pictures by phase, for the current size, pixel ratio and palette.
    std::map<int, QPixmap> pictures;
    Subscription motionWatch;
};

InfoVisual::InfoVisual(InfoTopic topic, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QWidget(parent), d_(std::make_unique<State>()) {
    d_->topic = topic;
    d_->clock = clock ? std::move(clock) : SystemClock::shared();
    d_->scheme = schemeOf(palette());
    // A static step gives the getters a valid frame before the first show; restart then picks the
    // one to play. The scheme is set first because the frame is made for it.
    d_->step = InfoDemo::staticStep(topic);
    d_->frame = InfoDemo::frame(topic, d_->step, d_->scheme);
    setFixedHeight(InfoDemo::kStripHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::NoFocus);
    setObjectName(QStringLiteral("info.visual"));
}

// A firing already posted to the main thread finds its QPointer null and does nothing.
InfoVisual::~InfoVisual() {
    d_->timer.cancel();
    ++d_->generation;
}

InfoTopic InfoVisual::topic() const { return d_->topic; }
std::int64_t InfoVisual::step() const { return d_->step; }
const DemoFrame& InfoVisual::frame() const { return d_->frame; }
bool InfoVisual::motionReduced() const { return d_->reduced; }
bool InfoVisual::blending() const { return d_->blending; }
ColorScheme InfoVisual::scheme() const { return d_->scheme; }

// Judged by contrast, not by a system setting: a window lightness of 0.15 under text of 0.9 is
// dark, and equal values count as light.
ColorScheme InfoVisual::schemeOf(const QPalette& palette) {
    return palette.color(QPalette::Window).lightnessF() <
                   palette.color(QPalette::WindowText).lightnessF()
               ? ColorScheme::dark
               : ColorScheme::light;
}

namespace {

// The picture of one phase, drawn once at the widget's pixel ratio.
QPixmap picture(const QWidget& widget, const DemoFrame& frame) {
    const double ratio = widget.devicePixelRatioF();
    // Sized in device pixels: at ratio 2 a width of 300 becomes 600, while the painter still works
    // in 300. The transparent fill is needed because a new pixmap's content is undefined, and it
    // lets the strip show through.
    QPixmap pixmap(widget.size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setFont(widget.font());
    InfoDemo::paint(p, QRectF(QPointF(0, 0), QSizeF(widget.size())), frame, widget.palette());
    return pixmap;
}

}  // namespace

// The new generation disowns a firing that is already queued, which cancelling the timer cannot
// take back. The fade is dropped too, as nothing would drive it any more.
void InfoVisual::stopTimer() {
    d_->timer.cancel();
    d_->timer = TimerHandle();
    ++d_->generation;
    d_->blending = false;
    d_->previous = QPixmap();
}

// Stopping first keeps a single timer chain when a motion notice restarts a strip that is already
// playing.
void InfoVisual::restart() {
    stopTimer();
    d_->reduced = reduceMotion();
    d_->step = d_->reduced ? InfoDemo::staticStep(d_->topic)
                           : InfoDemo::stepAt(d_->clock->date().secondsSince2001);
    d_->frame = InfoDemo::frame(d_->topic, d_->step, d_->scheme);
    if (!d_->reduced) {
        d_->nextStepAt = d_->clock->now() + kStep;
        arm();
    }
    update();
}

void InfoVisual::arm() {
    const Clock::TimePoint now = d_->clock->now();
    Clock::TimePoint wake = d_->nextStepAt;
    // The last wake lands on the fade's end: 340 ms into a fade the next frame would be due at
    // 373, so 350 wins.
    if (d_->blending) wake = std::min(wake, std::min(now + kFrame, d_->blendStart + kBlend));
    const std::uint64_t generation = d_->generation;
    QPointer<InfoVisual> self(this);
    // The clock fires on its own thread: hand the firing to the main thread, where a widget
    // gone meanwhile, or a newer timer, makes it a no-op.
    d_->timer = d_->clock->schedule(wake - now, [self, generation] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation] {
                if (self) self->fired(generation);
            },
            Qt::QueuedConnection);
    });
}

void InfoVisual::fired(std::uint64_t generation) {
    // Returning before arm() ends the chain, so a stale firing can neither repaint nor start a
    // second timer.
    if (generation != d_->generation || !d_->shown || d_->reduced) return;
    const Clock::TimePoint now = d_->clock->now();
    if (d_->blending && now >= d_->blendStart + kBlend) {
        d_->blending = false;
        d_->previous = QPixmap();
    }
    // Missed steps are skipped in whole steps, which keeps the rhythm: due at 550 and fired at
    // 1700, the next is due at 2200. The step itself comes from the date, so the timer decides
    // only when to look.
    if (now >= d_->nextStepAt) {
        while (d_->nextStepAt <= now) d_->nextStepAt += kStep;
        const std::int64_t step = InfoDemo::stepAt(d_->clock->date().secondsSince2001);
        if (step != d_->step) {
            // The old phase is the key of the outgoing picture, so it is read before the frame is
            // replaced. If that phase has no cached picture, or both steps share a phase, the
            // change is made without a fade.
            const int before = d_->frame.phase;
            const auto it = d_->pictures.find(before);
            d_->previous = it != d_->pictures.end() ? it->second : QPixmap();
            d_->step = step;
            d_->frame = InfoDemo::frame(d_->topic, step, d_->scheme);
            d_->blending = d_->frame.phase != before && !d_->previous.isNull();
            d_->blendStart = now;
        }
    }
    update();
    arm();
}

void InfoVisual::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Set before the watch is made, since its notice restarts only a shown widget.
    d_->shown = true;
    QPointer<InfoVisual> self(this);
    // The switch is read when shown and at each notice, never per frame: a read may block.
    d_->motionWatch = observeReduceMotion([self] {
        if (self && self->d_->shown) self->restart();
    });
    restart();
}

void InfoVisual::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    d_->shown = false;
    // Neither notices nor timer firings are wanted while hidden; the next show sets up both again.
    d_->motionWatch.reset();
    stopTimer();
}

void InfoVisual::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange ||
        event->type() == QEvent::StyleChange) {
        // The cached pictures hold the old colours and fonts, and a running fade would mix them
        // with the new. Step and timer are left alone, so the demo goes on from where it was.
        d_->pictures.clear();
        d_->previous = QPixmap();
        d_->blending = false;
        d_->scheme = schemeOf(palette());
        d_->frame = InfoDemo::frame(d_->topic, d_->step, d_->scheme);
        update();
    }
}

void InfoVisual::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The pictures were drawn for the old size; the next paint redraws the one it needs.
    d_->pictures.clear();
    d_->previous = QPixmap();
    d_->blending = false;
}

void InfoVisual::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor strip = palette().color(QPalette::PlaceholderText);
    strip.setAlphaF(0.08f);
    p.setPen(Qt::NoPen);
    p.setBrush(strip);
    p.drawRoundedRect(QRectF(rect()), kCorner, kCorner);

    const double ratio = devicePixelRatioF();
    // The first use of a phase inserts a null pixmap, filled just below. A changed ratio, as after
    // a move to another screen, redraws it as well. fired() later takes the outgoing picture from
    // this map.
    auto& current = d_->pictures[d_->frame.phase];
    if (current.isNull() || current.devicePixelRatio() != ratio)
        current = picture(*this, d_->frame);
    if (!d_->blending || d_->previous.isNull()) {
        p.drawPixmap(0, 0, current);
        return;
    }
    const double elapsed = std::chrono::duration<double>(d_->clock->now() - d_->blendStart).count();
    // A quarter into the fade, t is 0.25 and eases to 0.125, so the old picture is drawn at 0.875
    // and the new one at 0.125. The clamp holds a late paint at the finished picture.
    const double t = std::clamp(elapsed / std::chrono::duration<double>(kBlend).count(), 0.0, 1.0);
    const double eased = QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(t);
    p.setOpacity(1.0 - eased);
    p.drawPixmap(0, 0, d_->previous);
    p.setOpacity(eased);
    p.drawPixmap(0, 0, current);
}

}  // namespace dovra
