/*
 * Builds a settings section's header as one row: the title label, its info button right after it,
 * and a stretch that takes up the remaining width.
 */
#include "help/SectionHeader.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "help/VeltanInfoButton.hpp"
#include "ui/LocalizedText.hpp"
#include "ui/TextStyle.hpp"

namespace dovra {

QWidget* sectionHeader(const std::string& titleKey, const std::string& topic, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QString::fromStdString(titleKey + ".header"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);

    const QString text = veltanText(titleKey);
    auto* title = new QLabel(text, row);
    // Plain text, so markup-like characters in a translated title are shown as they are.
    title->setTextFormat(Qt::PlainText);
    title->setObjectName(QString::fromStdString(titleKey));
    title->setAccessibleName(text);
    textstyle::style(title, textstyle::kHeadlineScale, true);

    auto* info = new VeltanInfoButton(topic, row);
    layout->addWidget(title, 0, Qt::AlignVCenter);
    layout->addWidget(info, 0, Qt::AlignVCenter);
    // Without the stretch the spare width would be shared out between title and button.
    layout->addStretch(1);
    return row;
}

}  // namespace dovra
