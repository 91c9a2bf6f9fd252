#include "help/VeltanInfoButton.hpp"

#include "help/HelpSymbol.hpp"
#include "help/HelpTextStyle.hpp"
#include "help/InfoPopover.hpp"

#include <QVBoxLayout>

namespace dovra {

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
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    helptext::addTopic(layout, topic_, QStringLiteral("info"), content);
    layout->addStretch();
    InfoPopover* popover =
        InfoPopover::open(this, content, kPopoverWidth, [self = QPointer<VeltanInfoButton>(this)] {
            if (self) self->closed();
        });
    popover->setObjectName(QString::fromStdString("info." + topic_ + ".popover"));
    popover_ = popover;
}

void VeltanInfoButton::closed() { popover_ = nullptr; }

}  // namespace dovra
