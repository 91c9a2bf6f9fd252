#include "help/VeltanInfoButton.hpp"

#include "help/HelpSymbol.hpp"
#include "help/HelpTextStyle.hpp"

#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace dovra {

namespace {

// Space kept between the popup and the screen's edges and the button.
constexpr int kScreenGap = 8;
constexpr int kButtonGap = 4;

// The popup window. Qt closes a popup at a press outside it; a press on the button that
// opened it must not be handed on to the button as well, or the button would open it again.
class InfoPopover final : public QFrame {
public:
    InfoPopover(QWidget* owner, std::function<void()> onClosed)
        : QFrame(owner, Qt::Popup), owner_(owner), onClosed_(std::move(onClosed)) {
        setFrameShape(QFrame::StyledPanel);
        setAttribute(Qt::WA_DeleteOnClose);
    }

    // The button is going: its closing tells nobody.
    void forget() { onClosed_ = nullptr; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (owner_ && !rect().contains(event->position().toPoint())) {
            const QPoint onOwner = owner_->mapFromGlobal(event->globalPosition().toPoint());
            if (owner_->rect().contains(onOwner)) setAttribute(Qt::WA_NoMouseReplay);
        }
        QFrame::mousePressEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QFrame::keyPressEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        QFrame::hideEvent(event);
        if (onClosed_) {
            auto told = std::move(onClosed_);
            onClosed_ = nullptr;
            told();
        }
    }

private:
    QPointer<QWidget> owner_;
    std::function<void()> onClosed_;
};

}  // namespace

VeltanInfoButton::VeltanInfoButton(std::string topic, QWidget* parent)
    : QToolButton(parent), topic_(std::move(topic)) {
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setIcon(HelpSymbol::icon("info.circle", palette().color(QPalette::ButtonText)));
    setIconSize(QSize(16, 16));
    setObjectName(QString::fromStdString("info." + topic_));
    setAccessibleName(veltanText("info2." + topic_ + ".title"));
    setToolTip(accessibleName());
    connect(this, &QToolButton::clicked, this, [this] { open(); });
}

VeltanInfoButton::~VeltanInfoButton() {
    if (popover_) {
        static_cast<InfoPopover*>(popover_.data())->forget();
        delete popover_.data();
    }
}

void VeltanInfoButton::open() {
    if (popover_) return;
    auto* popover = new InfoPopover(this, [self = QPointer<VeltanInfoButton>(this)] {
        if (self) self->closed();
    });
    popover->setObjectName(QString::fromStdString("info." + topic_ + ".popover"));
    popover->setFixedWidth(kPopoverWidth);
    auto* frameLayout = new QVBoxLayout(popover);
    frameLayout->setContentsMargins(0, 0, 0, 0);

    auto* scroll = new QScrollArea(popover);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    helptext::addTopic(layout, topic_, QStringLiteral("info"), content);
    layout->addStretch();
    scroll->setWidget(content);
    frameLayout->addWidget(scroll);

    // As tall as the text, unless the screen is shorter: then the text scrolls.
    const QPoint below = mapToGlobal(QPoint(0, height() + kButtonGap));
    QScreen* screen = QGuiApplication::screenAt(mapToGlobal(rect().center()));
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const int frame = 2 * popover->frameWidth();
    const int wanted = layout->totalHeightForWidth(kPopoverWidth - frame) + frame;
    const int height = std::min(wanted, available.height() - 2 * kScreenGap);
    popover->setFixedHeight(height);

    int x = std::clamp(below.x(), available.left() + kScreenGap,
                       available.right() - kScreenGap - kPopoverWidth + 1);
    int y = below.y();
    if (y + height > available.bottom() - kScreenGap) {
        // No room below the button: above it, or else as low as the screen allows.
        const int above = mapToGlobal(QPoint(0, -kButtonGap)).y() - height;
        y = above >= available.top() + kScreenGap ? above
                                                  : available.bottom() - kScreenGap - height + 1;
    }
    popover->move(x, y);

    popover_ = popover;
    popover->show();
}

void VeltanInfoButton::closed() { popover_ = nullptr; }

}  // namespace dovra
