/*
 * Builds the heading row of a section, a bold title taken from a text key with an information
 * button for a help topic beside it, in a plain widget parented to `parent`.
 */
#include "account/SectionHeader.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "desktop/LocalizedText.hpp"
#include "help/HelpTextStyle.hpp"
#include "help/VeltanInfoButton.hpp"

namespace dovra {

QWidget* sectionHeader(const std::string& titleKey, const std::string& topic, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromStdString(titleKey + ".header"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);

    const QString text = veltanText(titleKey);
    auto* title = new QLabel(text, row);
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QString::fromStdString(titleKey));
    title->setAccessibleName(text);
    helptext::style(title, helptext::kHeadlineScale, true);

    auto* info = new VeltanInfoButton(topic, row);
    layout->addWidget(title, 0, Qt::AlignVCenter);
    layout->addWidget(info, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, so the button stays next to the title.
    layout->addStretch(1);
    return row;
}

}  // namespace dovra
