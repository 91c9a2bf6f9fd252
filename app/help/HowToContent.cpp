/*
 * Creates the guide with its window title; howToScreen() wraps the same maker in a callable that
 * reads the clock from the context at each call.
 */
#include "help/HowToContent.hpp"

#include "help/HowToView.hpp"
#include "ui/LocalizedText.hpp"

namespace dovra {

QWidget* makeHowToContent(QWidget* parent, std::shared_ptr<const Clock> clock) {
    auto* view = new HowToView(std::move(clock), parent);
    view->setWindowTitle(defaultText("help.howto"));
    return view;
}

SectionScreens::PlainScreenMaker howToScreen() {
    return [](QWidget* parent, const ScreenContext& context) {
        return makeHowToContent(parent, context.clock);
    };
}

}  // namespace dovra
