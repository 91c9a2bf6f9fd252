/*
 * Wraps a caller's widget in a scrolling popup, measures it, finds it a spot by the button that
 * opened it, and reports its closing a single time. Measuring comes before placing, since the
 * wanted height decides both where the popup goes and whether a scroll bar may appear. The report
 * is made from the hide event, so Escape and an outside press share it.
 */
#include "help/InfoPopover.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace dovra {

InfoPopover::InfoPopover(QWidget* owner, std::function<void()> onClosed)
    : QFrame(owner, Qt::Popup), owner_(owner), onClosed_(std::move(onClosed)) {
    setFrameShape(QFrame::StyledPanel);
    setAttribute(Qt::WA_DeleteOnClose);
}

InfoPopover* InfoPopover::open(QWidget* button, QWidget* content, int width,
                               std::function<void()> onClosed) {
    auto* popover = new InfoPopover(button, std::move(onClosed));
    popover->setFixedWidth(width);
    auto* frameLayout = new QVBoxLayout(popover);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(popover);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(content);
    frameLayout->addWidget(scroll);

    // The frame takes its width on both sides: with a frame width of 1 and a popup of 320, the
    // content is measured at 318, and the same 2 is added back to the height for placing.
    const int frame = 2 * popover->frameWidth();
    const int inner = width - frame;
    // Styled as shown, so the texts are measured in the fonts they are drawn in.
    content->ensurePolished();
    for (QWidget* child : content->findChildren<QWidget*>()) child->ensurePolished();
    // Negative means no height yet: a source is asked only while the one before gave none, and the
    // size hint, which ignores the width, comes last.
    int wanted = -1;
    if (content->layout() != nullptr) wanted = content->layout()->totalHeightForWidth(inner);
    if (wanted < 0 && content->hasHeightForWidth()) wanted = content->heightForWidth(inner);
    if (wanted < 0) wanted = content->sizeHint().height();
    // A content that fits needs no bar (a bar shown while the layout settles would narrow the
    // text and keep itself needed).
    if (popover->place(width, wanted + frame)) {
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    popover->show();
    return popover;
}

bool InfoPopover::place(int width, int wantedHeight) {
    QWidget* button = owner_.data();
    const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
    QScreen* screen = QGuiApplication::screenAt(onScreen.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    const QRect room = available.adjusted(kScreenGap, kScreenGap, -kScreenGap, -kScreenGap);
    // A wanted 900 on an 800 high area, whose room is 784, gives 784 and false, so the scroll bar
    // stays possible.
    const int height = std::min(wantedHeight, room.height());
    setFixedHeight(height);
    const bool whole = height == wantedHeight;

    // right() is the last column inside, hence the + 1: with room from 8 to 1015 and a width of
    // 320, x goes up to 696.
    const int x = std::clamp(onScreen.left(), room.left(), room.right() - width + 1);
    const int below = onScreen.bottom() + 1 + kButtonGap;
    const int above = onScreen.top() - kButtonGap - height;
    if (below + height - 1 <= room.bottom()) {
        move(x, below);
    } else if (above >= room.top()) {
        move(x, above);
    } else {
        // Taller than the room above or below: beside the button, as high as fits.
        const int y = std::clamp(onScreen.top(), room.top(), room.bottom() - height + 1);
        const int right = onScreen.right() + 1 + kButtonGap;
        const int left = onScreen.left() - kButtonGap - width;
        move(right + width - 1 <= room.right() ? right : std::max(left, room.left()), y);
    }
    return whole;
}

// The base class closes a popup pressed outside its rect, and Qt would then replay that press to
// the button, so the attribute has to be set before the base call.
void InfoPopover::mousePressEvent(QMouseEvent* event) {
    if (owner_ && !rect().contains(event->position().toPoint())) {
        const QPoint onOwner = owner_->mapFromGlobal(event->globalPosition().toPoint());
        if (owner_->rect().contains(onOwner)) setAttribute(Qt::WA_NoMouseReplay);
    }
    QFrame::mousePressEvent(event);
}

void InfoPopover::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void InfoPopover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (onClosed_) {
        // Emptied before the call, so a second hide, even one caused by the callback itself, finds
        // nothing to run.
        auto told = std::move(onClosed_);
        onClosed_ = nullptr;
        told();
    }
}

}  // namespace dovra
