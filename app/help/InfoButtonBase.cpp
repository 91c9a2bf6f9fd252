/*
 * Each click runs open(), which builds a popover around fresh content and remembers it in a
 * guarded pointer until the close callback clears it.
 */
#include "help/InfoButtonBase.hpp"

#include "help/InfoPopover.hpp"
#include "ui/SymbolDrawing.hpp"

namespace dovra {

InfoButtonBase::InfoButtonBase(const QString& name, const QString& title, QWidget* parent)
    : QToolButton(parent) {
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    SymbolDrawing::setFollowingIcon(this, [](const QWidget& button) {
        return SymbolDrawing::icon("info.circle", button.palette().color(QPalette::ButtonText));
    });
    setIconSize(QSize(16, 16));
    setObjectName(name);
    setAccessibleName(title);
    setToolTip(title);
    connect(this, &QToolButton::clicked, this, [this] { open(); });
}

InfoButtonBase::~InfoButtonBase() {
    if (popover_) {
        // Its closing would call back into a button that is going.
        static_cast<InfoPopover*>(popover_.data())->forget();
        // Deleted by hand because a popover that stays open must not outlive the button its
        // callback points to.
        delete popover_.data();
    }
}

void InfoButtonBase::open() {
    if (popover_) return;
    InfoPopover* popover = InfoPopover::open(this, makeContent(), popoverWidth(),
                                             [self = QPointer<InfoButtonBase>(this)] {
                                                 // The callback holds a guarded pointer too, so a
                                                 // close reported after the button's end does
                                                 // nothing.
                                                 if (self) self->popover_ = nullptr;
                                             });
    popover->setObjectName(objectName() + QStringLiteral(".popover"));
    popover_ = popover;
}

}  // namespace dovra
