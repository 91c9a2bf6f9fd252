/*
 * Sets up a scroll area that shares ownership of the recordings model and keeps the id of its
 * recording.
 */
#include "recordings/RecordingDetailScreen.hpp"

#include "recordings/RecordingsModel.hpp"

namespace dovra {

RecordingDetailScreen::RecordingDetailScreen(std::shared_ptr<RecordingsModel> model,
                                             std::string id, const ScreenContext& context,
                                             std::shared_ptr<const PrivateTempDir> temporary,
                                             QWidget* parent)
    : QScrollArea(parent), model_(std::move(model)), id_(std::move(id)) {
    (void)context;
    (void)temporary;
    // Lets the scroll area resize its content widget to the viewport; otherwise the widget would
    // keep its own size.
    setWidgetResizable(true);
}

RecordingDetailScreen::~RecordingDetailScreen() = default;

}  // namespace dovra
