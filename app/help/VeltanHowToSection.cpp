/*
 * Builds the "how to" section: a heading followed by one container per entry of `topics`, in that
 * order. Each container has its own layout and spacing, and helptext::addTopic fills it.
 */
#include "help/VeltanHowToSection.hpp"

#include "help/HelpTextStyle.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include <string>

namespace dovra {

VeltanHowToSection::VeltanHowToSection(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("howto.section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    QLabel* heading =
        helptext::wrapping(veltanText("howto.more"), helptext::kTitle3Scale, true, this);
    heading->setObjectName(QStringLiteral("howto.more"));
    layout->addWidget(heading);
    for (std::string_view topic : topics) {
        // A std::string copy is needed because a string_view can't be appended to a literal with
        // +. The name "howto.<topic>" makes each entry findable by its topic.
        const std::string name(topic);
        auto* entry = new QWidget(this);
        entry->setObjectName(QString::fromStdString("howto." + name));
        auto* entryLayout = new QVBoxLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setSpacing(kEntrySpacing);
        helptext::addTopic(entryLayout, name, QStringLiteral("howto"), entry);
        layout->addWidget(entry);
    }
}

}  // namespace dovra
