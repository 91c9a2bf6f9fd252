#include "shell/HowToContent.hpp"

#include "desktop/LocalizedText.hpp"
#include "help/MacShortcutHelp.hpp"
#include "help/VeltanHowToSection.hpp"

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace dovra {

QWidget* makeHowToContent(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(QStringLiteral("help.howto"));
    scroll->setWindowTitle(defaultText("help.howto"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(24);
    layout->addWidget(new MacShortcutHelp(content));
    layout->addWidget(new VeltanHowToSection(content));
    layout->addStretch();
    scroll->setWidget(content);
    return scroll;
}

}  // namespace dovra
