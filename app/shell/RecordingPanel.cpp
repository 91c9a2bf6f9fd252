/*
 * Runs the floating recording window: its sizes, fades, dragging, edge resizing and remembered
 * place. The model's handlers, installed by attach(), lead to show() and hide(). show() writes the
 * mode into the LivePanelState shared with the bar, refreshes the bar, sizes the window through
 * applyMode(), places it if it was hidden, and fades it in. One animation drives the opacity and
 * another the geometry, while a revision counter keeps a stale fade-out from hiding a window shown
 * since. Moves lead to a delayed savePlacement(), whose result place() reads when the window next
 * comes from hidden.
 */
#include "shell/RecordingPanel.hpp"

#include "desktop/FloatingWindow.hpp"
#include "desktop/ReduceMotion.hpp"
#include "dictation/PanelPlacement.hpp"
#include "dictation/PanelPlacer.hpp"
#include "foundation/Clock.hpp"
#include "foundation/Json.hpp"
#include "foundation/Log.hpp"
#include "foundation/MainQueue.hpp"
#include "foundation/UserDefaults.hpp"
#include "model/AppModel.hpp"
#include "shell/RecordingBar.hpp"
#include "shell/ScreenDisplays.hpp"

#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace dovra {

namespace {

constexpr int kGripThickness = 6;
constexpr int kGripCorner = 14;

// %g drops trailing zeros, so 440.0 becomes "440" and sizeText() gives "{440, 220}".
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The far edges are excluded, so a point on a shared border belongs to one frame: with frames
// spanning x 0 to 1920 and 1920 to 3840, x = 1920 falls in the second.
bool contains(const ScreenRect& frame, ScreenPoint point) {
    return point.x >= frame.minX() && point.x < frame.maxX() && point.y >= frame.minY() &&
           point.y < frame.maxY();
}

}  // namespace

// An edge or corner of the live window that resizes it with the mouse, itself: the window
// has no frame of the window manager's, which would take the focus.
class RecordingPanel::Grip : public QWidget {
public:
    Grip(RecordingPanel* panel, Qt::Edges edges) : QWidget(panel), panel_(panel), edges_(edges) {
        const bool horizontal = edges.testAnyFlags(Qt::LeftEdge | Qt::RightEdge);
        const bool vertical = edges.testAnyFlags(Qt::TopEdge | Qt::BottomEdge);
        if (horizontal && vertical) {
            const bool falling =
                edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
            setCursor(falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
        } else {
            setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
        }
        setFocusPolicy(Qt::NoFocus);
    }
    Qt::Edges edges() const { return edges_; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        start_ = event->globalPosition().toPoint();
        // Moves are measured from this frame and the press point, not from the previous move, so
        // hitting the minimum size leaves no drift when the mouse comes back.
        frame_ = panel_->geometry();
        panel_->geometry_->stop();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!start_) return;
        const QPoint d = event->globalPosition().toPoint() - *start_;
        const int minW = panel_->minimumSize_.width();
        // A collapsed window is not made taller by grabbing it.
        const int minH = std::min(panel_->minimumSize_.height(), frame_.height());
        QRect r = frame_;
        if (edges_ & Qt::RightEdge) r.setWidth(std::max(frame_.width() + d.x(), minW));
        if (edges_ & Qt::LeftEdge) {
            const int w = std::max(frame_.width() - d.x(), minW);
            // QRect::right() is x + width - 1, hence the + 1. A frame at x = 100, 440 wide, whose
            // left edge is dragged 30 to the right becomes 410 wide with its left at 540 - 410 =
            // 130; the right edge stays put.
            r.setLeft(frame_.right() + 1 - w);
        }
        if (edges_ & Qt::BottomEdge) r.setHeight(std::max(frame_.height() + d.y(), minH));
        if (edges_ & Qt::TopEdge) {
            // The height is clamped before the top is derived from it, so at the minimum the top
            // edge stops instead of pushing the window down.
            const int h = std::max(frame_.height() - d.y(), minH);
            r.setTop(frame_.bottom() + 1 - h);
        }
        panel_->setGeometry(r);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton || !start_) return;
        start_.reset();
        panel_->saveLiveSize();
    }

private:
    RecordingPanel* panel_;
    Qt::Edges edges_;
    std::optional<QPoint> start_;
    QRect frame_;
};

RecordingPanel::RecordingPanel(std::shared_ptr<AppModel> model, Dependencies dependencies)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus),
      model_(model),
      dependencies_(std::move(dependencies)),
      state_(std::make_unique<LivePanelState>()),
      opacity_(new QPropertyAnimation(this, "windowOpacity", this)),
      geometry_(new QPropertyAnimation(this, "geometry", this)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Dovra Voice"));

    // toggle captures a bare this, so it first checks that life_ still exists.
    std::weak_ptr<int> life = life_;
    state_->toggle = [this, life] {
        if (life.lock()) toggleText();
    };
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // By default the layout would impose the bar's minimum size on the window, which could block
    // the sizes set here.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    // The bar keeps a reference to *state_, so flag changes reach it at the next refresh() without
    // being passed again.
    bar_ = new RecordingBar(std::move(model), dependencies_.clock, *state_, this);
    layout->addWidget(bar_);

    for (Qt::Edges edges :
         {Qt::Edges(Qt::LeftEdge), Qt::Edges(Qt::RightEdge), Qt::Edges(Qt::TopEdge),
          Qt::Edges(Qt::BottomEdge), Qt::TopEdge | Qt::LeftEdge, Qt::TopEdge | Qt::RightEdge,
          Qt::BottomEdge | Qt::LeftEdge, Qt::BottomEdge | Qt::RightEdge}) {
        auto* grip = new Grip(this, edges);
        grip->hide();
        grips_.push_back(grip);
    }

    opacity_->setEasingCurve(QEasingCurve::OutCubic);
    // stop() does not emit finished, so this runs when a fade reaches its end. A fade-in gets here
    // too, but carries no hideRevision and hides nothing.
    QObject::connect(opacity_, &QPropertyAnimation::finished, this, [this] {
        // A fade-out ends in hiding only while no show or hide came after it.
        const QVariant revision = opacity_->property("hideRevision");
        opacity_->setProperty("hideRevision", QVariant());
        if (revision.isValid() && revision.toInt() == visibilityRevision_) orderOut();
    });
    geometry_->setDuration(kResizeMs);
    geometry_->setEasingCurve(QEasingCurve::InOutQuad);

    QWidget::resize(static_cast<int>(kCompactWidth), static_cast<int>(kCompactHeight));
    minimumSize_ = QSize(static_cast<int>(kCompactWidth), static_cast<int>(kCompactHeight));
}

// Drops a save still waiting on the clock; one already posted to the queue is stopped by its life_
// check.
RecordingPanel::~RecordingPanel() { moveWork_.cancel(); }

// The model keeps both handlers, so they hold it weakly: a strong pointer would make the model own
// itself. The first show builds the panel; a hide before that finds none and returns.
std::shared_ptr<RecordingPanel::Holder> RecordingPanel::attach(
    const std::shared_ptr<AppModel>& model, Dependencies dependencies) {
    auto holder = std::make_shared<Holder>();
    std::weak_ptr<Holder> weakHolder = holder;
    std::weak_ptr<AppModel> weakModel = model;
    model->setPanelHandlers(
        [weakHolder, weakModel, dependencies](bool live, bool wide) {
            auto slot = weakHolder.lock();
            auto current = weakModel.lock();
            if (!slot || !current) return;
            if (!slot->panel) slot->panel = std::make_unique<RecordingPanel>(current, dependencies);
            slot->panel->show(live, wide);
        },
        [weakHolder] {
            auto slot = weakHolder.lock();
            if (slot && slot->panel) slot->panel->hide();
        });
    return holder;
}

bool RecordingPanel::live() const { return state_->live; }
bool RecordingPanel::wide() const { return state_->wide; }

bool RecordingPanel::isAnimating() const {
    return opacity_->state() == QAbstractAnimation::Running ||
           geometry_->state() == QAbstractAnimation::Running;
}

void RecordingPanel::show(bool live, bool wide) {
    // Raised even when the mode is unchanged, so that an earlier fade-out no longer matches and
    // cannot hide the window.
    visibilityRevision_ += 1;
    const bool wasVisible = isVisible();
    // Live wins over wide. Storing the reduced flag lets a repeated show(true, true) match state_
    // and skip the relayout.
    const bool wideBar = wide && !live;
    // Asked of the desktop once per show: each answer is a call over the session bus.
    const bool still = reduceMotion();
    // A visible window already in this mode keeps its size and place, so a show during a fade-out
    // just reverses the fade.
    if (!(live == state_->live && wasVisible && wideBar == state_->wide)) {
        state_->live = live;
        state_->wide = wideBar;
        // Every entry into the live window starts with the text shown.
        if (live) state_->textHidden = false;
        bar_->refresh();
        applyMode();
        if (!wasVisible) {
            // place() reads the window's width and height, so it must follow applyMode(). A hidden
            // window is resized without animation, so that size is already final.
            place();
            setWindowOpacity(still ? 1 : 0);
        }
    }
    if (!isVisible()) {
        // winId() creates the native window if there is none yet, so it can be marked before it
        // appears.
        markFloatingWindow(winId());
        QWidget::show();
    }
    raise();
    fadeIn(still);
}

void RecordingPanel::hide() {
    visibilityRevision_ += 1;
    // The window still counts as visible while fading out, so a second hide() restarts the fade
    // from the current opacity under the new revision.
    if (isVisible() && !reduceMotion()) {
        fadeOut();
        return;
    }
    opacity_->stop();
    opacity_->setProperty("hideRevision", QVariant());
    orderOut();
}

void RecordingPanel::fadeIn(bool still) {
    // A fade-out still running is overtaken: it never completes, so it hides nothing.
    opacity_->stop();
    opacity_->setProperty("hideRevision", QVariant());
    if (still || windowOpacity() >= 1) {
        setWindowOpacity(1);
        return;
    }
    opacity_->setDuration(kFadeInMs);
    opacity_->setEasingCurve(QEasingCurve::OutCubic);
    // Starting from the current opacity avoids a jump: a fade-out overtaken at 0.4 turns into a
    // rise from 0.4 to 1.
    opacity_->setStartValue(windowOpacity());
    opacity_->setEndValue(1.0);
    opacity_->start();
}

void RecordingPanel::fadeOut() {
    opacity_->stop();
    opacity_->setDuration(kFadeOutMs);
    opacity_->setEasingCurve(QEasingCurve::InOutQuad);
    opacity_->setStartValue(windowOpacity());
    opacity_->setEndValue(0.0);
    // Tags the fade with the current revision: begun at 7, it hides the window only if the counter
    // is still 7 when it ends.
    opacity_->setProperty("hideRevision", visibilityRevision_);
    opacity_->start();
}

std::optional<QSizeF> RecordingPanel::parseSize(const std::string& text) {
    // The "{w, h}" form; like its reader elsewhere, the first two numbers count.
    static const QRegularExpression numbers(
        QStringLiteral("[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?"));
    auto it = numbers.globalMatch(QString::fromStdString(text));
    // Numbers not found stay 0 and fail the minimum check, so "{440}" gives no size.
    double values[2] = {0, 0};
    for (double& value : values) {
        if (!it.hasNext()) break;
        value = it.next().captured().toDouble();
    }
    if (!std::isfinite(values[0]) || !std::isfinite(values[1])) return std::nullopt;
    if (values[0] < kLiveMinimumWidth || values[1] < kLiveMinimumHeight) return std::nullopt;
    return QSizeF(values[0], values[1]);
}

std::string RecordingPanel::sizeText(QSizeF size) {
    return "{" + number(size.width()) + ", " + number(size.height()) + "}";
}

std::optional<QSizeF> RecordingPanel::savedLiveSize() const {
    const auto text = dependencies_.defaults->stringValue(kLiveSizeKey);
    return text ? parseSize(*text) : std::nullopt;
}

void RecordingPanel::applyMode() {
    for (Grip* grip : grips_) grip->setVisible(state_->live);
    if (!state_->live) {
        const QSize s =
            state_->wide ? QSize(static_cast<int>(kWideWidth), static_cast<int>(kWideHeight))
                         : QSize(static_cast<int>(kCompactWidth), static_cast<int>(kCompactHeight));
        minimumSize_ = s;
        resize(true, s.width(), s.height());
        return;
    }
    // The grips read this limit; Qt's own minimum is not set from it, so the collapsed height of
    // 76 can go below the 120 given here.
    minimumSize_ = QSize(static_cast<int>(kLiveMinimumWidth), static_cast<int>(kLiveMinimumHeight));
    const auto saved = savedLiveSize();
    if (state_->textHidden) {
        resize(false, saved ? saved->width() : kLiveWidth, kCollapsedHeight);
    } else {
        resize(false, saved ? saved->width() : kLiveWidth, saved ? saved->height() : kLiveHeight);
    }
}

// Going from 264 to 460 wide with recenter shifts x by (264 - 460) * 0.5 = -98. Going from 44 to
// 220 high at y = 800 moves the top to 624, and the bottom stays at 844. A hidden window keeps its
// x, since show() calls place() afterwards.
void RecordingPanel::resize(bool recenter, double width, double height) {
    const QRect f = geometry();
    const int w = static_cast<int>(std::lround(width));
    const int h = static_cast<int>(std::lround(height));
    const int x = recenter && isVisible()
                      ? static_cast<int>(std::lround(f.x() + (f.width() - width) * 0.5))
                      : f.x();
    // The bottom edge stays: the panel grows or shrinks at its top.
    const QRect target(x, f.y() + f.height() - h, w, h);
    setFrame(target, isVisible() && !reduceMotion());
}

void RecordingPanel::setFrame(const QRect& frame, bool animated) {
    // A resize still running would overwrite the new frame, so it stops first; the next one starts
    // from wherever the window is.
    geometry_->stop();
    if (!animated || frame == geometry()) {
        setGeometry(frame);
        return;
    }
    geometry_->setStartValue(geometry());
    geometry_->setEndValue(frame);
    geometry_->start();
}

void RecordingPanel::toggleText() {
    state_->textHidden = !state_->textHidden;
    bar_->refresh();
    // Outside the live window the flag flips without a resize, and show() clears it on the next
    // entry into live mode.
    if (!state_->live) return;
    if (state_->textHidden) {
        // During a resize width() is a passing value: halfway from 264 to 440 it reads 352, and
        // the window would stay that narrow. The end value gives 440.
        resize(false,
               geometry_->state() == QAbstractAnimation::Running
                   ? geometry_->endValue().toRect().width()
                   : QWidget::width(),
               kCollapsedHeight);
        return;
    }
    const auto saved = savedLiveSize();
    resize(false, saved ? saved->width() : kLiveWidth, saved ? saved->height() : kLiveHeight);
}

void RecordingPanel::saveLiveSize() {
    // A collapsed window never replaces the remembered height.
    if (!state_->live || state_->textHidden) return;
    dependencies_.defaults->set(kLiveSizeKey, sizeText(QSizeF(size())));
}

void RecordingPanel::place() {
    const std::vector<DisplayInfo> displays = currentDisplays();
    const auto fallback = fallbackDisplayID();
    if (!fallback) return;
    std::optional<PanelPlacement> placement;
    if (const auto data = dependencies_.defaults->dataValue(kPlacementKey)) {
        const std::string text(data->begin(), data->end());
        if (const auto json = tryParseJson(text)) {
            // placement is assigned only if fromJson() returns, so an unreadable entry leaves it
            // empty and placing goes on without one.
            ignoringFailure("panel: reading the saved placement",
                            [&] { placement = PanelPlacement::fromJson(*json); });
        }
    }
    const double frameWidth = QWidget::width();
    const double frameHeight = QWidget::height();
    // Compact and wide bars share one saved place, expressed as a compact bar's; the live window
    // uses its real size.
    const ScreenSize size = state_->live ? ScreenSize{frameWidth, frameHeight}
                                         : ScreenSize{kCompactWidth, kCompactHeight};
    const auto origin = PanelPlacer::place(placement, size, displays, *fallback);
    if (!origin) return;
    double x = origin->x;
    if (!state_->live && frameWidth != kCompactWidth) {
        // The wide bar takes the reference bar's centre, kept inside the screen under it.
        x = origin->x - (frameWidth - kCompactWidth) * 0.5;
        const ScreenPoint centre{x + frameWidth * 0.5, origin->y + kCompactHeight / 2};
        const std::vector<ScreenRect> frames = screenFrames();
        // Both lists follow the order of QGuiApplication::screens(), so index i means the same
        // screen in each.
        for (std::size_t i = 0; i < frames.size() && i < displays.size(); ++i) {
            if (!contains(frames[i], centre)) continue;
            const ScreenRect& visible = displays[i].frame;
            // With a visible area from 0 to 1920, a compact origin of 1656 gives 1656 - 98 = 1558,
            // cut back to 1920 - 460 = 1460. If the area is narrower than the bar, the right edge
            // wins.
            x = std::min(std::max(x, visible.minX()), visible.maxX() - frameWidth);
            break;
        }
    }
    // y grows upwards here and origin->y is the bottom edge, so the 64 high wide bar stands on the
    // same line as the 44 high compact one.
    move(toWidgetOrigin({x, origin->y}, frameHeight));
}

void RecordingPanel::scheduleSavePlacement() {
    // Each move restarts the delay, so a run of moves is written once, 0.4 s after the last.
    moveWork_.cancel();
    std::weak_ptr<int> life = life_;
    moveWork_ = dependencies_.clock->schedule(durationFromSeconds(kSaveDelay),
                                              [this, life, queue = dependencies_.queue] {
                                                  queue->post([this, life] {
                                                      if (life.lock()) savePlacement();
                                                  });
                                              });
}

void RecordingPanel::savePlacement() {
    if (!isVisible()) return;
    const ScreenRect frame = toScreenRect(geometry());
    // Undoes the shift made in place(): a wide frame at x = 902 has its middle at 902 + 230 =
    // 1132, and 1132 - 132 = 1000 is the compact origin.
    const double w = state_->live ? frame.width : kCompactWidth;
    const double h = state_->live ? frame.height : kCompactHeight;
    // A wide bar is kept as the reference bar with the same centre.
    const ScreenRect reference{frame.midX() - 0.5 * w, frame.minY(), w, h};
    const auto placement = PanelPlacer::placement(reference, currentDisplays());
    if (!placement) return;
    ignoringFailure("panel: saving its placement", [&] {
        const std::string text = placement->toJson().dump();
        dependencies_.defaults->set(kPlacementKey, Bytes(text.begin(), text.end()));
    });
}

void RecordingPanel::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    scheduleSavePlacement();
}

void RecordingPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeGrips();
}

void RecordingPanel::orderOut() {
    // Hidden, the panel runs no animation: a resize under way ends where it was going.
    if (geometry_->state() == QAbstractAnimation::Running) {
        // Jumping to the end applies the end value; stop() would leave the next show a frame
        // caught partway.
        geometry_->setCurrentTime(geometry_->totalDuration());
    }
    QWidget::hide();
    setWindowOpacity(1);
}

void RecordingPanel::placeGrips() {
    const int w = QWidget::width();
    const int h = QWidget::height();
    const int t = kGripThickness;
    const int c = kGripCorner;
    // Side grips leave 14 at each end for the corners. At 440 × 220 the right grip is 6 × 192 at
    // (434, 14) and the bottom right corner 14 × 14 at (426, 206).
    for (Grip* grip : grips_) {
        const Qt::Edges e = grip->edges();
        QRect r;
        if (e == Qt::LeftEdge)
            r = QRect(0, c, t, h - 2 * c);
        else if (e == Qt::RightEdge)
            r = QRect(w - t, c, t, h - 2 * c);
        else if (e == Qt::TopEdge)
            r = QRect(c, 0, w - 2 * c, t);
        else if (e == Qt::BottomEdge)
            r = QRect(c, h - t, w - 2 * c, t);
        else {
            const int x = (e & Qt::LeftEdge) ? 0 : w - c;
            const int y = (e & Qt::TopEdge) ? 0 : h - c;
            r = QRect(x, y, c, c);
        }
        grip->setGeometry(r);
        // Keeps the grip above the bar, which fills the window and would otherwise take the mouse.
        grip->raise();
    }
}

void RecordingPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // A running resize would pull the window away from the mouse.
    geometry_->stop();
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void RecordingPanel::mouseMoveEvent(QMouseEvent* event) {
    if (!dragOffset_) return;
    move(event->globalPosition().toPoint() - *dragOffset_);
}

void RecordingPanel::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragOffset_.reset();
}

}  // namespace dovra
