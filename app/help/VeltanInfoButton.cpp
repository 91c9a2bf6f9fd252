/*
 * Supplies the info button with its object name, its title and, on request, the popover's content.
 */
#include "help/VeltanInfoButton.hpp"

#include "ui/TextStyle.hpp"

#include <QVBoxLayout>

namespace dovra {

// The base class is initialised first, so both its strings are built before `topic` is moved into
// the member.
VeltanInfoButton::VeltanInfoButton(std::string topic, QWidget* parent)
    : InfoButtonBase(QString::fromStdString("info." + topic),
                     veltanText("info2." + topic + ".title"), parent),
      topic_(std::move(topic)) {}

QWidget* VeltanInfoButton::makeContent() {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    textstyle::addTopic(layout, topic_, QStringLiteral("info"), content);
    layout->addStretch();
    return content;
}

}  // namespace dovra
