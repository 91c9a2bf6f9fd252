#include "selectioncard/SelectionPanel.hpp"

#include "desktop/FloatingWindow.hpp"
#include "desktop/UserEventTime.hpp"
#include "selectioncard/SelectionCardView.hpp"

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
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace dovra {
namespace {

// The drawn frames of the last sizes, shared by every panel: the frame's thin antialiased
// outline is slow to draw, and each card is a new window of one of a few heights.
struct Frame {
    QSize size;
    qreal ratio;
    bool rounded;
    QColor fill;
    QColor hairline;
    QPixmap pixmap;
};

constexpr std::size_t kFrames = 3;

// Kept for the program's life and never destroyed: pixmaps outlive no application.
std::vector<Frame>& frames() {
    static auto* kept = new std::vector<Frame>();
    return *kept;
}

}  // namespace

// The window the next card opens in, made when nobody waits for it.
class SelectionPanel::Spare {
public:
    ~Spare() {
        // Never shown: no handler of its own is running.
        if (QCoreApplication::instance() != nullptr) delete panel_.data();
    }
    SelectionPanel* take() {
        SelectionPanel* ready = panel_.data();
        panel_.clear();
        return ready != nullptr ? ready : new SelectionPanel();
    }
    // Makes the spare window at the event loop's next turn, outside the caller's work.
    static void prepareLater(const std::weak_ptr<Spare>& weak) {
        if (QCoreApplication::instance() == nullptr) return;
        QTimer::singleShot(0, [weak] {
            const std::shared_ptr<Spare> spare = weak.lock();
            if (spare && spare->panel_.isNull()) spare->panel_ = new SelectionPanel();
        });
    }

private:
    QPointer<SelectionPanel> panel_;
};

namespace {

class PanelHandle final : public SelectionServices::Panel {
public:
    PanelHandle(SelectionPanel* panel, std::weak_ptr<SelectionPanel::Spare> spare)
        : panel_(panel), spare_(std::move(spare)) {}
    ~PanelHandle() override {
        SelectionPanel::Spare::prepareLater(spare_);
        if (panel_.isNull()) return;
        // The close may come from one of the panel's own handlers.
        panel_->hide();
        panel_->deleteLater();
    }

private:
    QPointer<SelectionPanel> panel_;
    std::weak_ptr<SelectionPanel::Spare> spare_;
};

}  // namespace

SelectionPanel::SelectionPanel()
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      rounded_(hasCompositor()) {
    setObjectName(QStringLiteral("selection-panel"));
    setAccessibleName(QStringLiteral("Dovra Voice"));
    if (rounded_) setAttribute(Qt::WA_TranslucentBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setFixedWidth(kWidth);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { closeCard(); });
    // The window and its floating-panel states before any card needs them.
    markFocusableFloatingWindow(winId());
}

SelectionPanel::SelectionPanel(const std::shared_ptr<SelectionCardModel>& model)
    : SelectionPanel() {
    attach(model);
}

void SelectionPanel::attach(const std::shared_ptr<SelectionCardModel>& model) {
    model_ = model;
    view_ = new SelectionCardView(model, false, this);
    layout()->addWidget(view_);
    connect(view_, &SelectionCardView::contentChanged, this, [this] { refit(); });
    refit();
}

SelectionServices::MakePanel SelectionPanel::maker() {
    auto spare = std::make_shared<Spare>();
    return [spare](std::shared_ptr<SelectionCardModel> model)
               -> std::unique_ptr<SelectionServices::Panel> {
        SelectionPanel* panel = spare->take();
        panel->attach(model);
        panel->present();
        return std::make_unique<PanelHandle>(panel, spare);
    };
}

namespace {

std::vector<SelectionServices::Screen> desktopScreens(std::size_t& primary) {
    std::vector<SelectionServices::Screen> screens;
    primary = 0;
    const QList<QScreen*> all = QGuiApplication::screens();
    for (int i = 0; i < all.size(); ++i) {
        if (all[i] == QGuiApplication::primaryScreen()) primary = static_cast<std::size_t>(i);
        screens.push_back({all[i]->geometry(), all[i]->availableGeometry()});
    }
    return screens;
}

}  // namespace

void SelectionPanel::present() {
    std::size_t primary = 0;
    const std::vector<SelectionServices::Screen> screens = desktopScreens(primary);
    const std::optional<QPoint> corner =
        SelectionServices::placement(QCursor::pos(), size(), screens, primary);
    if (corner) move(*corner);
    const unsigned long window = winId();
    // A window never shown was marked when made (a window manager drops the states when a
    // window is withdrawn, so one shown anew is marked again), and has no user-time window of
    // the toolkit's yet: it makes one at the first show.
    const bool fresh = fresh_;
    fresh_ = false;
    if (!fresh) markFocusableFloatingWindow(window);
    // The time of the shortcut or command that asked for the card: without it the window
    // manager's focus-stealing prevention keeps the keyboard where it was.
    const unsigned long asked = UserEventTime::forRequest();
    UserEventTime::stamp(window, fresh ? 0 : UserEventTime::userTimeWindow(window), asked);
    show();
    UserEventTime::stamp(window, asked);
    raise();
    if (asked != 0) {
        UserEventTime::activate(window, asked);
    } else {
        activateWindow();
    }
}

void SelectionPanel::refit() {
    const QPoint corner = pos();
    layout()->activate();
    const int height =
        view_->hasHeightForWidth() ? view_->heightForWidth(kWidth) : view_->sizeHint().height();
    setFixedHeight(std::max(1, height));
    // A card that grew (an answer, a longer one, the picker, an error) stays on its screen,
    // moved only as far as it must.
    std::size_t primary = 0;
    const std::vector<SelectionServices::Screen> screens = desktopScreens(primary);
    move(SelectionServices::keptInside(QRect(corner, size()), screens, primary));
}

void SelectionPanel::closeCard() {
    if (closing_) return;
    closing_ = true;
    // A strong reference for the length of the call: the model may be freed inside it.
    if (const std::shared_ptr<SelectionCardModel> model = model_.lock()) model->close();
    closing_ = false;
}

void SelectionPanel::closeEvent(QCloseEvent* event) {
    closeCard();
    event->accept();
}

void SelectionPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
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
    std::vector<Frame>& kept = frames();
    auto cached = std::find_if(kept.begin(), kept.end(), [&](const Frame& frame) {
        return frame.size == size() && frame.ratio == ratio && frame.rounded == rounded_ &&
               frame.fill == fill && frame.hairline == hairline;
    });
    if (cached == kept.end()) {
        Frame frame{size(), ratio, rounded_, fill, hairline, QPixmap(size() * ratio)};
        frame.pixmap.setDevicePixelRatio(ratio);
        frame.pixmap.fill(Qt::transparent);
        QPainter painter(&frame.pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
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
        painter.end();
        if (kept.size() == kFrames) kept.erase(kept.begin());
        kept.push_back(std::move(frame));
        cached = kept.end() - 1;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, cached->pixmap);
}

}  // namespace dovra
