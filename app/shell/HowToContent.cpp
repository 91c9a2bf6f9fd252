#include "shell/HowToContent.hpp"

#include "desktop/LocalizedText.hpp"
#include "help/HowToView.hpp"

#include <QWidget>

namespace dovra {

QWidget* makeHowToContent(QWidget* parent) {
    auto* view = new HowToView(nullptr, parent);
    view->setWindowTitle(defaultText("help.howto"));
    return view;
}

}  // namespace dovra
