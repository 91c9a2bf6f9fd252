/*
 * Makes the guide's view with the clock it is given and sets its localized window title.
 */
#include "shell/HowToContent.hpp"

#include "desktop/LocalizedText.hpp"
#include "help/HowToView.hpp"

namespace dovra {

QWidget* makeHowToContent(QWidget* parent, std::shared_ptr<const Clock> clock) {
    auto* view = new HowToView(std::move(clock), parent);
    view->setWindowTitle(defaultText("help.howto"));
    return view;
}

}  // namespace dovra
