#include "help/InfoButton.hpp"

#include "desktop/LocalizedText.hpp"
#include "help/HelpSymbol.hpp"
#include "help/InfoCard.hpp"
#include "help/InfoPopover.hpp"

#include <QVBoxLayout>

namespace dovra {

InfoButton::InfoButton(InfoTopic topic, std::shared_ptr<const Clock> clock, QWidget* parent)
    : QToolButton(parent), topic_(topic), clock_(std::move(clock)) {
    setAutoRaise(true);
    setFocusPolicy(Qt::TabFocus);
    setIcon(HelpSymbol::icon("info.circle", palette().color(QPalette::ButtonText)));
    setIconSize(QSize(16, 16));
    setObjectName(QString::fromStdString("info." + std::string(rawValue(topic))));
    setAccessibleName(defaultText(titleKey(topic)));
    setToolTip(accessibleName());
    connect(this, &QToolButton::clicked, this, [this] { open(); });
}

InfoButton::~InfoButton() {
    if (popover_) {
        static_cast<InfoPopover*>(popover_.data())->forget();
        delete popover_.data();
    }
}

void InfoButton::open() {
    if (popover_) return;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(kInset, kInset, kInset, kInset);
    layout->addWidget(new InfoCard(topic_, clock_, content));
    layout->addStretch();
    QPointer<InfoButton> self(this);
    InfoPopover* popover = InfoPopover::open(this, content, kPopoverWidth, [self] {
        if (self) self->popover_ = nullptr;
    });
    popover->setObjectName(objectName() + QStringLiteral(".popover"));
    popover_ = popover;
}

}  // namespace dovra
