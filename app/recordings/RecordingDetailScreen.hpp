#pragma once

#include <QScrollArea>

#include <memory>
#include <string>

#include "screens/ScreenContext.hpp"

namespace dovra {

class PrivateTempDir;
class RecordingsModel;

// The screen of one meeting recording, pushed from the recordings list with the list's model:
// its date, length and the model's progress, a notice for an interrupted job, the player, the
// transcript, minutes and original text in three tabs, and the export, retranscribe and
// delete-audio actions. Titled with the recording's title. Main thread only.
class RecordingDetailScreen final : public QScrollArea {
public:
    // `context` gives the queue, the pool and the player's sound output; the player's part files
    // go into `temporary`.
    RecordingDetailScreen(std::shared_ptr<RecordingsModel> model, std::string id,
                          const ScreenContext& context,
                          std::shared_ptr<const PrivateTempDir> temporary,
                          QWidget* parent = nullptr);
    ~RecordingDetailScreen() override;

    const std::string& recordingID() const { return id_; }

private:
    std::shared_ptr<RecordingsModel> model_;
    std::string id_;
};

}  // namespace dovra
