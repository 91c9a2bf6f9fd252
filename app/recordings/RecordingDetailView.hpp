#pragma once

#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Subscription.hpp"
#include "foundation/Task.hpp"
#include "foundation/Uuid.hpp"
#include "ui/ScreenContext.hpp"

class QAbstractButton;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace dovra {

class SegmentedPicker;

class PrivateTempDir;
class RecordingDetailModel;
class RecordingsModel;

// The screen of one meeting recording, pushed from the recordings list with the list's model:
// its date, length and the model's progress, a notice for an interrupted job, the player, the
// transcript, minutes and original text in three tabs, and the export, retranscribe and
// delete-audio actions. Titled with the recording's title. Shown, it reads the recording;
// hidden (left), its player stops and a running export is dropped. Every control is named
// after its text's key; texts from the recording are shown as plain text. Main thread only.
class RecordingDetailView final : public QScrollArea {
public:
    // `context` gives the queue, the pool and the player's sound output; the player's part files
    // go into `temporary`.
    RecordingDetailView(std::shared_ptr<RecordingsModel> model, std::string id,
                        const ScreenContext& context,
                        std::shared_ptr<const PrivateTempDir> temporary, QWidget* parent = nullptr);
    ~RecordingDetailView() override;

    const std::string& recordingID() const { return id_; }
    RecordingDetailModel& detail() const { return *detail_; }
    // What "rec.download" runs: the recordings model's download of cloud-only audio.
    void setDownloadStep(std::function<Task<void>(std::string id)> step);
    // The export menu or the speed menu while open; null otherwise.
    QMenu* openMenu() const;
    // The audio-delete confirmation while shown; null otherwise.
    QMessageBox* confirmation() const;

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void buildNotice();
    void buildMinutes();
    void buildOriginal();
    void refresh();
    void showSpeedMenu();
    void showExportMenu();
    void confirmAudioDelete();
    void presentSave();

    const std::string id_;
    std::shared_ptr<RecordingDetailModel> detail_;
    Subscription changes_;
    std::optional<Uuid> presented_;  // the export request handed to the save dialog
    std::string shownDraft_;         // what the editor was last set to or reported
    bool settingDraft_ = false;      // the editor is being set to shownDraft_

    QWidget* unreadable_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* date_ = nullptr;
    QLabel* length_ = nullptr;
    QLabel* expired_ = nullptr;
    QLabel* message_ = nullptr;
    QWidget* busyRow_ = nullptr;
    QLabel* step_ = nullptr;
    QWidget* notice_ = nullptr;
    QWidget* expiredTitle_ = nullptr;
    QWidget* interruptedTitle_ = nullptr;
    QLabel* noticeError_ = nullptr;
    QPushButton* processAgain_ = nullptr;
    QPushButton* resume_ = nullptr;
    QPushButton* dismiss_ = nullptr;
    QWidget* player_ = nullptr;
    QToolButton* play_ = nullptr;
    QToolButton* speed_ = nullptr;
    QLabel* playFailed_ = nullptr;
    QPushButton* download_ = nullptr;
    SegmentedPicker* tabPicker_ = nullptr;
    QAbstractButton* tabs_[3] = {nullptr, nullptr, nullptr};
    QWidget* pages_[3] = {nullptr, nullptr, nullptr};
    QWidget* editorBox_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* revert_ = nullptr;
    QLabel* noTranscript_ = nullptr;
    QLabel* minutesText_ = nullptr;
    QLabel* noMinutes_ = nullptr;
    QComboBox* format_ = nullptr;
    QPushButton* makeMinutes_ = nullptr;
    QLabel* originalText_ = nullptr;
    QLabel* noOriginal_ = nullptr;
    QPushButton* export_ = nullptr;
    QProgressBar* exporting_ = nullptr;
    QLabel* exportFailed_ = nullptr;
    QWidget* audioRow_ = nullptr;
    QPushButton* retranscribe_ = nullptr;
    QPushButton* deleteAudio_ = nullptr;
    QPointer<QMenu> menu_;
    QPointer<QMessageBox> confirm_;
};

}  // namespace dovra
