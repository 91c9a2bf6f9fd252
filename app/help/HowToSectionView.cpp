/*
 * Builds the whole section once, in the constructor, as a column with a heading and one child
 * widget per topic.
 */
#include "help/HowToSectionView.hpp"

#include "ui/TextStyle.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include <string>

namespace dovra {

HowToSectionView::HowToSectionView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("howto.section"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kSpacing);
    QLabel* heading =
        textstyle::wrapping(veltanText("howto.more"), textstyle::kTitle3Scale, true, this);
    heading->setObjectName(QStringLiteral("howto.more"));
    layout->addWidget(heading);
    for (std::string_view topic : topics) {
        const std::string name(topic);
        // A widget of its own gives each topic the tight inner spacing, while the outer layout
        // keeps the wider gap between topics.
        auto* entry = new QWidget(this);
        // Topic "csv" becomes "howto.csv"; a topic called "more" or "section" would clash with the
        // names set above.
        entry->setObjectName(QString::fromStdString("howto." + name));
        auto* entryLayout = new QVBoxLayout(entry);
        entryLayout->setContentsMargins(0, 0, 0, 0);
        entryLayout->setSpacing(kEntrySpacing);
        textstyle::addTopic(entryLayout, name, QStringLiteral("howto"), entry);
        layout->addWidget(entry);
    }
}

}  // namespace dovra
