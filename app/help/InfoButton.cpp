/*
 * Hands the topic's object name and title to the base class, and builds a new info card whenever
 * content is asked for.
 */
#include "help/InfoButton.hpp"

#include "help/InfoCard.hpp"
#include "ui/LocalizedText.hpp"

#include <QVBoxLayout>

namespace dovra {

InfoButton::InfoButton(InfoTopic topic, std::shared_ptr<const Clock> clock, QWidget* parent)
    : InfoButtonBase(QString::fromStdString("info." + std::string(rawValue(topic))),
                     defaultText(titleKey(topic)), parent),
      topic_(topic),
      clock_(std::move(clock)) {}

QWidget* InfoButton::makeContent() {
    // Has no parent, so the caller must take ownership. The stored clock is copied into the card,
    // which allows repeated calls.
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(kInset, kInset, kInset, kInset);
    layout->addWidget(new InfoCard(topic_, clock_, content));
    layout->addStretch();
    return content;
}

}  // namespace dovra
