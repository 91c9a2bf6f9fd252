/*
 * Shows a selection card in a frameless window that sizes, moves and paints itself. maker() builds
 * and presents a panel and returns a handle; dropping that handle hides the panel and deletes it
 * later. Escape and a window close both ask the model to close through closeCard(), while content
 * changes from the card view lead to refit(). Painting draws the background only, from a small
 * cache of finished frames.
 */
#include "selection/SelectionPanel.hpp"

#include "desktop/FloatingWindow.hpp"
#include "desktop/UserEventTime.hpp"
#include "selection/SelectionCardView.hpp"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>
#include <vector>

namespace dovra {
namespace {

class PanelHandle final : public SelectionServices::Panel {
public:
    explicit PanelHandle(SelectionPanel* panel) : panel_(panel) {}
    ~PanelHandle() override {
        if (panel_.isNull()) return;
        // The close may come from one of the panel's own handlers.
        panel_->hide();
        panel_->deleteLater();
    }

private:
    // Becomes null if the panel is destroyed some other way, and the destructor then does nothing.
    QPointer<SelectionPanel> panel_;
};

}  // namespace

// The rounded look is decided once, here. The translucent attribute has to be set before the
// native window exists, which present() creates through winId().
SelectionPanel::SelectionPanel(const std::shared_ptr<SelectionCardModel>& model)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      model_(model),
      rounded_(hasCompositor()) {
    setObjectName(QStringLiteral("selection-panel"));
    setAccessibleName(QStringLiteral("Dovra Voice"));
    if (rounded_) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new SelectionCardView(model, false, this);
    layout->addWidget(view_);
    setFixedWidth(kWidth);
    connect(view_, &SelectionCardView::contentChanged, this, [this] { refit(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // Asks the model to close and does not hide the window itself.
    connect(escape, &QShortcut::activated, this, [this] { closeCard(); });
    refit();
}

SelectionServices::MakePanel SelectionPanel::maker() {
    return
        [](std::shared_ptr<SelectionCardModel> model) -> std::unique_ptr<SelectionServices::Panel> {
            // The panel has no parent, so from the return on the handle alone decides how long it
            // lives.
            auto* panel = new SelectionPanel(model);
            panel->present();
            return std::make_unique<PanelHandle>(panel);
        };
}

void SelectionPanel::present() {
    std::vector<SelectionServices::Screen> screens;
    std::size_t primary = 0;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (int i = 0; i < all.size(); ++i) {
        if (all[i] == QGuiApplication::primaryScreen()) primary = static_cast<std::size_t>(i);
        screens.push_back({all[i]->geometry(), all[i]->availableGeometry()});
    }
    // Placed before it is shown, so it does not appear elsewhere and jump. Without a result the
    // position stays as it was; `primary` stays 0 if no screen matches.
    const std::optional<QPoint> corner =
        SelectionServices::placement(QCursor::pos(), size(), screens, primary);
    if (corner) move(*corner);
    // Forces the native window into existence, so that the mark and the time stamp are on it
    // before it is shown.
    const unsigned long window = winId();
    markFocusableFloatingWindow(window);
    // The time of the shortcut or command that asked for the card: without it the window
    // manager's focus-stealing prevention keeps the keyboard where it was.
    const unsigned long asked = UserEventTime::forRequest();
    UserEventTime::stamp(window, asked);
    show();
    UserEventTime::stamp(window, asked);
    raise();
    if (asked != 0) {
        UserEventTime::activate(window, asked);
    } else {
        // Zero means no request time is known, so Qt's ordinary activation is used.
        activateWindow();
    }
}

void SelectionPanel::refit() {
    const QPoint corner = pos();
    // Applies pending layout changes first; otherwise the height could be measured from the old
    // content.
    layout()->activate();
    const int height =
        view_->hasHeightForWidth() ? view_->heightForWidth(kWidth) : view_->sizeHint().height();
    // Qt reports -1 for a height it does not know, so the panel is kept at least one unit high.
    setFixedHeight(std::max(1, height));
    move(corner);
}

// Closing the model can close this window in turn, and closeEvent() comes back here: the flag ends
// that loop. The last line still touches the panel, which works because the handle deletes it
// later and not inside the call.
void SelectionPanel::closeCard() {
    if (closing_) return;
    closing_ = true;
    // A strong reference for the length of the call: the model may be freed inside it.
    if (const std::shared_ptr<SelectionCardModel> model = model_.lock()) model->close();
    closing_ = false;
}

void SelectionPanel::closeEvent(QCloseEvent* event) {
    closeCard();
    // Accepted even when the model is already gone, so the window can still be closed.
    event->accept();
}

void SelectionPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The pointer's distance from the window's corner. Pressing at (500, 300) with the panel
        // at (400, 250) stores (100, 50); moving to (520, 310) then puts the panel at (420, 260).
        dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QWidget::mousePressEvent(event);
}

void SelectionPanel::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) move(event->globalPosition().toPoint() - dragOffset_);
    QWidget::mouseMoveEvent(event);
}

void SelectionPanel::paintEvent(QPaintEvent*) {
    const QColor fill = palette().color(QPalette::Window);
    QColor hairline = palette().color(QPalette::PlaceholderText);
    hairline.setAlphaF(0.18);
    const qreal ratio = devicePixelRatioF();
    // The frame's thin antialiased outline is slow to draw, and the panel is refitted on each
    // phase: the frames of its last sizes are kept.
    auto cached = std::find_if(frames_.begin(), frames_.end(), [&](const Frame& frame) {
        // Everything that can change the picture is compared. The corner style is missing because
        // it is fixed for the panel's life.
        return frame.size == size() && frame.ratio == ratio && frame.fill == fill &&
               frame.hairline == hairline;
    });
    if (cached == frames_.end()) {
        // Allocated in device pixels: a width of 440 at ratio 1.5 takes 660.
        Frame frame{size(), ratio, fill, hairline, QPixmap(size() * ratio)};
        frame.pixmap.setDevicePixelRatio(ratio);
        frame.pixmap.fill(Qt::transparent);
        QPainter painter(&frame.pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half the pen's width, so the outline falls inside the pixmap and is not clipped.
        const QRectF area = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        QPainterPath path;
        if (rounded_) {
            path.addRoundedRect(area, 22, 22);
        } else {
            path.addRect(area);
        }
        painter.fillPath(path, fill);
        painter.setPen(QPen(hairline, 0.5));
        painter.drawPath(path);
        // The painter must let go of the pixmap before the frame is moved into the list.
        painter.end();
        // The oldest frame goes first, even if it was used recently.
        if (frames_.size() == kFrames) frames_.erase(frames_.begin());
        frames_.push_back(std::move(frame));
        // Taken after the insertion, which may have moved the vector's storage.
        cached = frames_.end() - 1;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, cached->pixmap);
}

}  // namespace dovra
