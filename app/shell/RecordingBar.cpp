/*
 * Shows the state of a dictation as a floating panel: a row of controls that changes with the
 * model's bar kind and, in the live layout, a text area with a handle above it. Model changes and
 * show events lead to `refresh`, which fixes the panel layout first, then derives the list of
 * controls, rebuilds the row if that list differs, and last pushes values into the widgets. Clicks
 * go the other way, to the model or its engine, and their effects come back as model changes. The
 * model is held weakly, so handlers lock it first and do nothing once it is gone. While hidden,
 * the bar skips the content and keeps its timer stopped.
 */
#include "shell/RecordingBar.hpp"

#include "ui/ScreenPalette.hpp"

#include "dictation/DictationEngine.hpp"
#include "foundation/Clock.hpp"
#include "model/AppModel.hpp"
#include "shell/LevelMeter.hpp"
#include "shell/LiveTextView.hpp"
#include "shell/ProcessingBar.hpp"
#include "ui/CheckShape.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/SymbolDrawing.hpp"

#include <QAbstractButton>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace dovra {

namespace {

// Symbol buttons carry no text, so the same words serve as the tooltip and as the name read to
// assistive technology.
void label(QWidget* widget, const QString& text) {
    widget->setToolTip(text);
    widget->setAccessibleName(text);
}

}  // namespace

// The handle above the live text: a click collapses or expands the text.
class RecordingBar::TextStrip : public QAbstractButton {
public:
    explicit TextStrip(QWidget* parent) : QAbstractButton(parent) {
        setMinimumHeight(14);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Without focus, a click on the handle leaves the keyboard focus where it was.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
    }
    QSize sizeHint() const override { return QSize(100, 14); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        QColor handle = palette().color(QPalette::PlaceholderText);
        handle.setAlphaF(0.5f);
        p.setBrush(handle);
        const QRectF capsule(width() / 2.0 - 16, height() / 2.0 - 2, 32, 4);
        p.drawRoundedRect(capsule, 2, 2);
    }
};

// The message: up to two lines, shrinking to 80 % of its size before the end is cut.
class RecordingBar::MessageText : public QLabel {
public:
    explicit MessageText(QWidget* parent) : QLabel(parent) {
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setMinimumWidth(40);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The unscaled font is kept because `fit` replaces the label's own font; scaling that one
        // again would shrink the text further on each resize.
        base_ = font();
    }
    void setMessage(const QString& message) {
        message_ = message;
        // The accessible name keeps the full message even when the visible text is cut.
        setAccessibleName(message);
        fit();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    // Tries sizes from large to small and stops at the first that needs no more than two lines: a
    // 10-point base is tried at 10, 9.5, 9, 8.5 and 8. Measuring uses the full message each time;
    // cutting begins at the last size.
    void fit() {
        const int w = std::max(width(), 40);
        QFont f = base_;
        QString shown = message_;
        for (double scale : {1.0, 0.95, 0.9, 0.85, 0.8}) {
            f.setPointSizeF(base_.pointSizeF() * scale);
            const QFontMetrics m(f);
            const int lines =
                m.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, message_).height() /
                std::max(m.lineSpacing(), 1);
            if (lines <= 2) break;
            // The exact comparison works because `scale` takes its value from the same literal in
            // the list above.
            if (scale == 0.8) {
                // Still too long: cut at the end of the second line.
                while (
                    !shown.isEmpty() &&
                    m.boundingRect(QRect(0, 0, w, 10000), Qt::TextWordWrap, shown + u'…').height() /
                            std::max(m.lineSpacing(), 1) >
                        2) {
                    shown.chop(1);
                }
                shown += u'…';
            }
        }
        // Both setters can cause a new layout and so another resize event, which calls `fit`
        // again; skipping equal values lets that settle.
        if (font() != f) setFont(f);
        if (text() != shown) setText(shown);
    }

    QFont base_;
    QString message_;
};

// Builds all the controls once, as children of the row host, and leaves them hidden. Later changes
// of state show, hide and rearrange these same widgets, so pointers and connections stay valid for
// the life of the bar.
RecordingBar::RecordingBar(std::shared_ptr<AppModel> model, std::shared_ptr<const Clock> clock,
                           const LivePanelState& panel, QWidget* parent)
    : QWidget(parent), model_(model), clock_(std::move(clock)), panel_(panel) {
    setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // Keeps the layout from forcing a minimum size on the panel, which leaves its size to whoever
    // places it.
    column_->setSizeConstraint(QLayout::SetNoConstraint);

    strip_ = new TextStrip(this);
    QObject::connect(strip_, &QAbstractButton::clicked, this, [this] { panel_.toggle(); });
    textHost_ = new QWidget(this);
    auto* textLayout = new QVBoxLayout(textHost_);
    textLayout->setContentsMargins(12, 0, 12, 0);
    liveText_ = new LiveTextView(textHost_);
    textLayout->addWidget(liveText_);
    rowHost_ = new QWidget(this);
    row_ = new QHBoxLayout(rowHost_);
    column_->addWidget(strip_);
    column_->addWidget(textHost_, 1);
    column_->addWidget(rowHost_);

    pause_ = symbolButton("pause.fill", true);
    QObject::connect(pause_, &QToolButton::clicked, this, [this] { togglePause(); });
    meter_ = new LevelMeter(rowHost_);
    elapsed_ = new QLabel(QStringLiteral("0:00"), rowHost_);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF());
    elapsed_->setFont(mono);
    elapsed_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stop_ = symbolButton("checkmark", true);
    label(stop_, defaultText("bar.stop"));
    cancel_ = symbolButton("xmark", false);
    label(cancel_, defaultText("bar.cancel"));
    busy_ = new QProgressBar(rowHost_);
    // An empty range makes Qt draw a busy indicator without a percentage, for work that reports no
    // progress.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedSize(48, 6);
    busy_->setAccessibleName(defaultText("bar.processing"));
    processing_ = new ProcessingBar(rowHost_);
    processing_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    icon_ = new QLabel(rowHost_);
    icon_->setFixedSize(20, 20);
    icon_->setAttribute(Qt::WA_TransparentForMouseEvents);
    text_ = new MessageText(rowHost_);
    auto offerButton = [this](const QString& text) {
        auto* button = new QPushButton(text, rowHost_);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAccessibleName(text);
        QFont small = button->font();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        button->setFont(small);
        return button;
    };
    copy_ = offerButton(veltanText("mac.offer.copy"));
    paste_ = offerButton(veltanText("mac.offer.paste"));
    retry_ = offerButton(defaultText("bar.retry"));
    retry_->setFlat(true);
    restart_ = offerButton(defaultText("bar.restart"));
    restart_->setFlat(true);
    close_ = symbolButton("xmark", false);
    label(close_, defaultText("action.close"));

    // Ties a button to a model method without arguments. The lock is taken at click time, and the
    // shared pointer keeps the model alive until the call returns.
    auto act = [this](QAbstractButton* button, void (AppModel::*action)()) {
        QObject::connect(button, &QAbstractButton::clicked, this, [this, action] {
            if (auto model = model_.lock()) ((*model).*action)();
        });
    };
    act(stop_, &AppModel::finishDictation);
    act(cancel_, &AppModel::cancelDictation);
    act(copy_, &AppModel::copyLastResult);
    act(paste_, &AppModel::pasteLastResult);
    act(retry_, &AppModel::retry);
    act(restart_, &AppModel::restart);
    QObject::connect(close_, &QToolButton::clicked, this, [this] { close(); });

    // The controls are not in the row layout yet; left visible, they would appear on top of one
    // another as soon as the bar is shown.
    for (QWidget* w : std::initializer_list<QWidget*>{pause_, meter_, elapsed_, stop_, cancel_,
                                                      busy_, processing_, icon_, text_, copy_,
                                                      paste_, retry_, restart_, close_}) {
        w->hide();
    }

    elapsedTimer_ = new QTimer(this);
    elapsedTimer_->setInterval(kElapsedIntervalMs);
    QObject::connect(elapsedTimer_, &QTimer::timeout, this, [this] { updateElapsed(); });

    // Observation starts after the widgets and the timer exist, since `refresh` uses them without
    // null checks.
    if (model) changes_ = model->observeChanges([this] { refresh(); });
    applyPanelLayout();
}

RecordingBar::~RecordingBar() = default;

// Creates a button owned by the row host and not yet in the layout. The symbol takes its colour
// from the palette at the time of the call. A faint button gets a tinted background, others the
// auto-raise look.
QToolButton* RecordingBar::symbolButton(const char* symbol, bool faint) {
    auto* button = new QToolButton(rowHost_);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(28, 28);
    button->setIconSize(QSize(16, 16));
    button->setIcon(SymbolDrawing::icon(symbol, palette().color(QPalette::WindowText)));
    if (faint) {
        const QColor c = palette().color(QPalette::WindowText);
        // The placeholders occur twice, and one `arg` call fills both places. With black text the
        // backgrounds become rgba(0, 0, 0, 20) at rest and rgba(0, 0, 0, 60) when pressed.
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; "
                                             "background: rgba(%1, %2, %3, 20); } "
                                             "QToolButton:pressed { background: rgba(%1, %2, "
                                             "%3, 60); }")
                                  .arg(c.red())
                                  .arg(c.green())
                                  .arg(c.blue()));
    } else {
        button->setAutoRaise(true);
    }
    return button;
}

// Copies from the model just what decides the choice of controls, so `controls` can work on plain
// values without a model.
RecordingBar::BarView RecordingBar::BarView::of(const AppModel& model) {
    BarView view;
    view.kind = model.bar().value().kind;
    view.canPause = model.canPause().value();
    view.polishingSelection = model.polishingSelection().value();
    view.hasOffer = model.copiedOffer().value().has_value();
    view.canRetry = model.canRetry().value();
    view.canRestart = model.canRestart().value();
    return view;
}

// Gives the controls from left to right, and `refresh` compares this list with the one on screen
// to decide on a rebuild. A recording that can pause yields pause, meter, elapsed, spacer, stop,
// cancel; a message with a retry but no offer or restart yields icon, text, spacer, retry, close.
std::vector<RecordingBar::Control> RecordingBar::controls(const BarView& view) {
    using C = Control;
    switch (view.kind) {
        case AppModel::Bar::Kind::hidden:
            return {};
        case AppModel::Bar::Kind::recording: {
            std::vector<C> list;
            if (view.canPause) list.push_back(C::pause);
            list.insert(list.end(), {C::meter, C::elapsed, C::spacer, C::stop, C::cancel});
            return list;
        }
        case AppModel::Bar::Kind::processing:
            // Polishing a selection gets the busy indicator, and `refresh` sends no progress to
            // the processing bar in that case.
            if (view.polishingSelection) return {C::busy, C::spacer, C::cancel};
            return {C::processing, C::cancel};
        case AppModel::Bar::Kind::completing:
            return {C::processing};
        case AppModel::Bar::Kind::message: {
            std::vector<C> list{C::icon, C::text, C::spacer};
            if (view.hasOffer) list.insert(list.end(), {C::copy, C::paste});
            if (view.canRetry) list.push_back(C::retry);
            if (view.canRestart) list.push_back(C::restart);
            list.push_back(C::close);
            return list;
        }
    }
    return {};
}

// Fractions are dropped and minutes are not split into hours: 75.9 gives "1:15" and 3725 gives
// "62:05". Negative, infinite and not-a-number input reads "0:00".
std::string RecordingBar::elapsedText(double seconds) {
    long long s = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        // Beyond any real recording; keeps the conversion defined.
        s = static_cast<long long>(std::trunc(std::min(seconds, 1e15)));
    }
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// Asks the engine for the elapsed time at the clock's current date. With no model or no engine the
// seconds stay 0, which reads "0:00".
std::string RecordingBar::timerText() const {
    double seconds = 0;
    if (auto model = model_.lock()) {
        if (const auto& engine = model->engine().value()) seconds = engine->elapsed(clock_->date());
    }
    return elapsedText(seconds);
}

void RecordingBar::togglePause() {
    auto model = model_.lock();
    if (!model) return;
    const auto& engine = model->engine().value();
    if (!engine) return;
    // Only a streaming recording can pause; a plain file recording ignores the press.
    if (!engine->state().value().isRecording() || !engine->isStreamingRecording()) return;
    // The engine's own state decides the direction, not the icon last drawn, so a press acts on
    // the current state even if the bar has not been refreshed yet.
    if (engine->isPaused().value()) {
        engine->resume(DictationOwner::app);
    } else {
        engine->pause(DictationOwner::app);
    }
}

void RecordingBar::close() {
    auto model = model_.lock();
    if (!model) return;
    // The bar is hidden even when there is no engine to dismiss.
    if (const auto& engine = model->engine().value()) engine->dismiss();
    model->hideBar();
}

// Maps a control to its widget. The spacer has none and gives null, so callers must check for it
// before using the result.
QWidget* RecordingBar::control(Control which) const {
    switch (which) {
        case Control::pause:
            return pause_;
        case Control::meter:
            return meter_;
        case Control::elapsed:
            return elapsed_;
        case Control::spacer:
            return nullptr;
        case Control::stop:
            return stop_;
        case Control::cancel:
            return cancel_;
        case Control::busy:
            return busy_;
        case Control::processing:
            return processing_;
        case Control::icon:
            return icon_;
        case Control::text:
            return text_;
        case Control::copy:
            return copy_;
        case Control::paste:
            return paste_;
        case Control::retry:
            return retry_;
        case Control::restart:
            return restart_;
        case Control::close:
            return close_;
    }
    return nullptr;
}

QWidget* RecordingBar::textStrip() const { return strip_; }

bool RecordingBar::elapsedTimerActive() const { return elapsedTimer_->isActive(); }

// Sets what depends on the panel state alone: strip, text area, margins and row height. It then
// records the state it applied, which `refresh` compares with the current one to tell when to call
// it again.
void RecordingBar::applyPanelLayout() {
    const bool live = panel_.live;
    // The live layout wins over the wide one, and `refresh` repeats this same expression; the two
    // must agree, or the layout would be applied again on each refresh.
    const bool wide = panel_.wide && !live;
    strip_->setVisible(live);
    textHost_->setVisible(live && !panel_.textHidden);
    strip_->setToolTip(defaultText(panel_.textHidden ? "bar.show_text" : "bar.hide_text"));
    strip_->setAccessibleName(strip_->toolTip());
    if (live) {
        row_->setSpacing(12);
        row_->setContentsMargins(16, 0, 16, 0);
        rowHost_->setFixedHeight(48);
    } else {
        row_->setSpacing(wide ? 10 : 8);
        row_->setContentsMargins(wide ? 16 : 12, 0, wide ? 16 : 12, 0);
        // A fixed height sets both the minimum and the maximum, so both must be lifted when the
        // live layout ends.
        rowHost_->setMinimumHeight(0);
        rowHost_->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    // In the live layout the text area takes the spare height; otherwise the row fills the bar.
    column_->setStretchFactor(rowHost_, live ? 0 : 1);
    laidOutLive_ = live;
    laidOutWide_ = wide;
    laidOutTextHidden_ = panel_.textHidden;
    update();
}

// Rebuilds the row from the list. Controls found in both the old and the new list are hidden and
// shown again, so `refresh` calls this just for a first layout or a changed list.
void RecordingBar::layOut(const std::vector<Control>& controls) {
    while (QLayoutItem* item = row_->takeAt(0)) delete item;
    for (Control c : shown_) {
        if (QWidget* w = control(c)) w->hide();
    }
    for (Control c : controls) {
        // Handled before the lookup, since `control` returns null for a spacer.
        if (c == Control::spacer) {
            row_->addStretch(0);
            continue;
        }
        QWidget* w = control(c);
        // The progress bar and the message claim the free width; the other controls have no
        // stretch factor of their own.
        const int stretch = (c == Control::processing || c == Control::text) ? 1 : 0;
        row_->addWidget(w, stretch, Qt::AlignVCenter);
        w->show();
    }
    shown_ = controls;
    laidOut_ = true;
}

// Brings the bar in line with the model and the panel state. It may run often, because model
// changes end up here, so the costlier steps compare with what was last shown before doing
// anything.
void RecordingBar::refresh() {
    // Checked before visibility, so a hidden bar already has the right layout when it appears.
    if (panel_.live != laidOutLive_ || (panel_.wide && !panel_.live) != laidOutWide_ ||
        panel_.textHidden != laidOutTextHidden_) {
        applyPanelLayout();
    }
    // A hidden panel draws nothing; it reads everything again when it is shown.
    if (!isVisible()) {
        updateTimer();
        return;
    }
    auto model = model_.lock();
    if (!model) return;
    const std::vector<Control> list = controls(BarView::of(*model));
    // The flag forces the first layout even if the wanted list equals the initial empty one.
    if (!laidOut_ || list != shown_) layOut(list);

    const AppModel::Bar bar = model->bar().value();
    const bool paused = model->isPaused().value();
    // The property marks the first pass: the button was created without a label, and comparing the
    // paused state alone could leave it so.
    if (paused != pausedShown_ || !pause_->property("labelled").toBool()) {
        pausedShown_ = paused;
        pause_->setProperty("labelled", true);
        pause_->setIcon(SymbolDrawing::icon(paused ? "play.fill" : "pause.fill",
                                            palette().color(QPalette::WindowText)));
        label(pause_, veltanText(paused ? "bar.resume" : "bar.pause"));
    }
    // A paused recording shows a flat meter, whatever level the model still holds.
    meter_->setLevel(paused ? 0.0f : model->level().value());
    if (bar.kind == AppModel::Bar::Kind::recording) updateElapsed();

    if (bar.kind == AppModel::Bar::Kind::processing && !model->polishingSelection().value()) {
        // Passing false takes away a check left from an earlier finish, and the empty callback
        // replaces the one that delivered the result.
        processing_->set(model->progress().value(), false, true, [] {});
    } else if (bar.kind == AppModel::Bar::Kind::completing) {
        // The processing bar stores this callback, so a shared pointer in it would keep the model
        // alive. Repeated refreshes replace the callback without drawing a new check, and the
        // pending result is delivered once the check has been drawn.
        std::weak_ptr<AppModel> weak = model;
        processing_->set(1, true, true, [weak] {
            if (auto m = weak.lock()) m->deliverPending();
        });
    }
    if (bar.kind == AppModel::Bar::Kind::message &&
        (bar.text != messageShown_ || bar.isError != errorShown_ || icon_->pixmap().isNull())) {
        messageShown_ = bar.text;
        errorShown_ = bar.isError;
        icon_->setPixmap(
            SymbolDrawing::icon(
                bar.isError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill",
                bar.isError ? screenpalette::tone(screenpalette::Tone::warning, palette())
                            : kCompletionGreen)
                .pixmap(18, 18));
        text_->setMessage(QString::fromStdString(bar.text));
    }
    // Collapsed text is not updated; expanding it needs a refresh to bring in the current text.
    if (panel_.live && !panel_.textHidden) {
        liveText_->setLiveText(model->liveText().value(), model->liveIsRaw().value());
    }
    updateTimer();
}

void RecordingBar::updateElapsed() {
    const QString text = QString::fromStdString(timerText());
    // Ticks and refreshes may fall within the same second, and equal text is not set again.
    if (elapsed_->text() != text) elapsed_->setText(text);
}

// Called on both paths of `refresh`, visible and hidden, so the timer follows the bar's kind as
// well as its visibility.
void RecordingBar::updateTimer() {
    auto model = model_.lock();
    const bool recording = model && model->bar().value().kind == AppModel::Bar::Kind::recording;
    // The time is redrawn only while a recording is on screen.
    if (recording && isVisible()) {
        // Starting an active timer would begin its interval anew, and frequent refreshes could
        // then hold back the tick.
        if (!elapsedTimer_->isActive()) elapsedTimer_->start();
    } else if (elapsedTimer_->isActive()) {
        elapsedTimer_->stop();
    }
}

void RecordingBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up on the changes skipped while hidden, and restarts the timer if a recording is on.
    refresh();
}

void RecordingBar::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stopped directly, without asking the model, which may be gone by now.
    elapsedTimer_->stop();
}

void RecordingBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset of half a pixel centres the one-pixel border on the edge pixels, so its outer half
    // is not clipped.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Outside the live layout the ends are half circles: a bar 40 high leaves 39 after the inset,
    // and so a radius of 19.5.
    const double radius = panel_.live ? 16 : r.height() / 2;
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.96f);
    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.08f);
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
}

}  // namespace dovra
